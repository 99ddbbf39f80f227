set-int 'n' 0 local
do
set-int 'n' %n+1 local
echo (string)%n
while %n<3
