next
echo 'not reached'
