for 'i' 1 2
include 'nonext.cmd'
next
