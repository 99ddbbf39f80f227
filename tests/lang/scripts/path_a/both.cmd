echo 'a'
