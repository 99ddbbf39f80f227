for-each 's' 'a' 'b' 'c'
echo %s
next
echo %s
