for 'i' %1 %2 %3
echo (string)%i
next
