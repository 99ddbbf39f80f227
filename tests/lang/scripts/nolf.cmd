echo 'first'
echo 'last'