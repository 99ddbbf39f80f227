include 'forever.cmd'
echo 'not reached'
