n=5
sleep n/5
echo 'not reached'
