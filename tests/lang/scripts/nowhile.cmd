for 'i' 1 2
while 0
