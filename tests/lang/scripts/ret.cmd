echo 'before'
return 7
echo 'after'
