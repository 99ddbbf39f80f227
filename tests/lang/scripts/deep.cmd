echo (string)%1
include 'deep.cmd' %1+1
