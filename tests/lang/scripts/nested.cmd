for 'i' 1 2
for-each 's' 'x' 'y'
printf '%d%s' %i %s direct
next
next
