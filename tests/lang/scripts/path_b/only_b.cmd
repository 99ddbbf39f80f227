echo 'found in b'
