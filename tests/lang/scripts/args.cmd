%0
%nargs
%1
%2
%3
