# The raw ways around the mechanisms that reach outside the process are
# refused by the compiler: every source file of the libraries and programs
# of src/ is compiled with src/common/refused_calls.h included first, and
# with src/common/refused/ (which stands before <fstream> and <filesystem>)
# first among its include folders.  The files below implement a mechanism
# and are the only ones allowed its raw calls: a source file is compiled
# with KO_IMPLEMENTS_<mechanism>, a header of common/ calls through
# common/raw_calls.h (scripts/check-raw-calls reads this list for it).
# The tests, benchmarks and the simulator stay outside.

# Module memory (mmap, mmap64, shm_open).
set(KO_IMPLEMENTS_MODULE_MAPPING
    src/common/mapping.h       # the owned mapping (ko::mapping::map_shared)
    src/datamod/access.cpp     # the guard's own mappings
    src/datamod/img_mod.cpp    # modules created, linked and removed
    src/maths/umaths.cpp       # anonymous private memory, no module
)
# Opening a file (open, openat, creat, fopen, freopen, and for a child
# program posix_spawn_file_actions_addopen).
set(KO_IMPLEMENTS_FILE_OPEN
    src/common/user_file.h             # the one opener and writer
    src/common/relayed_run.h           # a child's input from /dev/null
    src/instruments/instrument_line.cpp # an instrument's serial line
    src/session/server.cpp             # /dev/null for the spare descriptor
)
# A stdio stream on a descriptor (fdopen).
set(KO_IMPLEMENTS_STREAM_ON_FD
    src/common/user_file.h
    src/vyld/output/write_det_tiff_gel.cpp # a duplicate of an FTP data connection
    src/vyld/output/write_raw_ascii.cpp    # the same
)
# A scratch file (mkstemp, mkostemp, tmpfile).
set(KO_IMPLEMENTS_SCRATCH_FILE
    src/unified/formats/format_gel.cpp  # removed as soon as it is open
    src/vyld/views/graph/plot_xlsx.cpp  # private workbooks, removed at the end
)
# A file put in another's place or given a second name (rename, renameat,
# renameat2, link, linkat, truncate).
set(KO_IMPLEMENTS_FILE_REPLACE
    src/common/user_file.h
)
# A file cut short through its descriptor (ftruncate).
set(KO_IMPLEMENTS_FILE_CUT
    src/common/user_file.h
    src/datamod/img_mod.cpp         # a new module sized
    src/files/run_index.cpp         # the run index rewritten under its lock
    src/files/vkm_header.cpp        # a header file rewritten whole
    src/vyld/output/file_index.cpp  # the file index rewritten under its lock
)
# A wait on descriptors (poll, ppoll, select, pselect, epoll_wait, epoll_pwait).
set(KO_IMPLEMENTS_DESCRIPTOR_WAIT
    src/common/peer_deadline.h          # every wait on a peer
    src/common/gone_watch.h             # the watch for a client gone
    src/common/peer_look.h              # a look at a peer that does not wait
    src/common/relayed_run.h            # a child's output relayed
    src/common/session_io.h             # a session's output
    src/klv3/readout/kelvane3_thread.cpp # a readout thread and its wake-up
    src/koserver/client/motor_tree.cpp  # the motor server and the operator's keys
    src/session/editor.cpp              # the session servers and their clients
    src/session/output.cpp
    src/session/server.cpp
    src/session/session_api.cpp
    src/session/table.cpp
    src/vyld/shell/server.cpp
)
# A stream connection to a peer (connect), which waits for the peer to
# accept: made through ko::connect_peer or, to a card, klv3::fem::connect_fd.
set(KO_IMPLEMENTS_PEER_CONNECT
    src/common/peer_deadline.h           # connect_peer
    src/klv3/transport/kelvane3_fem.cpp  # klv3::fem::connect_fd
    src/klv3/readout/kelvane3_udp.cpp    # a datagram socket's peer: no wait
)
# A connection taken from a listener (accept4), after a wait on it.
set(KO_IMPLEMENTS_CONNECTION_TAKE
    src/client/client.cpp              # the data connection, after ko::wait_ready
    src/files/ftp_open_data.cpp        # the FTP server's data connection, the same
    src/session/server.cpp             # the session servers, after their poll
    src/vyld/shell/server.cpp
)
# A descriptor's status flags set (fcntl's F_SETFL, ioctl's FIONBIO): a
# socket or a file made blocking or not.
set(KO_IMPLEMENTS_DESCRIPTOR_FLAGS
    src/common/peer_deadline.h           # connect_peer's connection, not waiting
    src/common/relayed_run.h             # the relay's end of a child's pipe
    src/common/user_file.h               # a named pipe opened without waiting
    src/klv3/transport/kelvane3_fem.cpp  # klv3::fem::connect_fd, the same as connect_peer
    src/session/server.cpp               # the session's terminal and client
)
# A driver request known only at run time (ioctl): the PXR2 library's,
# made from its own driver codes.
set(KO_IMPLEMENTS_DRIVER_REQUEST
    src/instruments/pxr/libpxr2.cpp
)
set(KO_REFUSED_MECHANISMS MODULE_MAPPING FILE_OPEN STREAM_ON_FD SCRATCH_FILE FILE_REPLACE
    FILE_CUT DESCRIPTOR_WAIT PEER_CONNECT CONNECTION_TAKE DESCRIPTOR_FLAGS DRIVER_REQUEST)

# ko_refuse_raw_calls(<folder>...): applies the refusal to every library and
# program defined in the folders given and their sub-folders.
function(ko_refuse_raw_calls)
  set(dirs ${ARGN})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(more DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${more})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    target_include_directories(${t} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/src/common/refused)
    target_compile_options(${t} PRIVATE
                           "SHELL:-include ${PROJECT_SOURCE_DIR}/src/common/refused_calls.h")
    get_target_property(srcs ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    foreach(src IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir})
      cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      foreach(m IN LISTS KO_REFUSED_MECHANISMS)
        if(rel IN_LIST KO_IMPLEMENTS_${m})
          set_property(SOURCE ${src} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_DEFINITIONS
                       KO_IMPLEMENTS_${m})
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
