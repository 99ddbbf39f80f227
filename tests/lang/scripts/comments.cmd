# a comment line
*note
   
echo 'a'
