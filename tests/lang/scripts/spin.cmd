echo 'counting'
for 'i' 2 1 0
next
