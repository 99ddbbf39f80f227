if 0 'quit'
if %1 "echo 'yes'"
if %1 'return 3'
echo 'no return'
