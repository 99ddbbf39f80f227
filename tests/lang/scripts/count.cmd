printf 'count %d' %1 direct
