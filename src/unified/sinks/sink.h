#pragma once
// The output sinks behind `UnifOutput` (unified/sinks/unif_output.h): the
// calling session, its data port, a local file, a remote file by FTP, a data
// module filled from its start as raw bytes, and a headed data module filled
// as a region.  One constant row of operations per sink; `all_setup_output`
// picks the row of a record's kind.

#include "unified/sinks/unif_output.h"

extern const UnifSinkOps unif_client_sink;
extern const UnifSinkOps unif_data_sink;
extern const UnifSinkOps unif_local_sink;
extern const UnifSinkOps unif_remote_sink;
extern const UnifSinkOps unif_module_sink;  // a module without header: raw bytes
extern const UnifSinkOps unif_hmodule_sink; // a headed module: a region of its image
