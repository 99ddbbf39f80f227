include 'forever.cmd' mask-cntrl-c
echo 'outer goes on'
