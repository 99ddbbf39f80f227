echo 'looping'
do
while 1
