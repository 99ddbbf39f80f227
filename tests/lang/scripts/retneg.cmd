include 'forever.cmd' cntrl-c-ret-neg
echo 'not reached'
