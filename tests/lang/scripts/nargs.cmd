%nargs
%32
