include 'ret.cmd'
echo 'outer'
