echo 'b'
