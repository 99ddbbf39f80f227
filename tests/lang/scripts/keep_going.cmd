include 'fail.cmd' no-exit-error
echo 'after'
