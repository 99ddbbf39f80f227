enc-password 'hunter2'
if 0 "read 0 0 0 1 1 1 user 'u' password 'pw'"
