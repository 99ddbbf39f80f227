for 'i' %1 %2
echo (string)%i
next
echo 'after'
echo (string)%i
