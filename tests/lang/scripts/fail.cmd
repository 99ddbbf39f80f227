echo 'one'
eval int 5 2 div mod
echo 'two'
