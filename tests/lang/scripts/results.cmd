eval int -2
-1
echo 'still here'
eval int -1
echo 'not reached'
