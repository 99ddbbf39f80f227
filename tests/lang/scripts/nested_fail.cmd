echo 'outer'
include 'fail.cmd'
echo 'outer again'
