#pragma once
// Saving the whole hardware set-up of an open system into a directory of
// small binary files, and loading it back into the same or an equivalent
// system.  The directory must exist; every file is raw words in the host's
// (little-endian) byte order with no header.  Each call covers every card
// and channel of the path and returns 0, or a negative code with the
// library's error text ("<function>: <message>").

// Writes the set-up of `path` into `dir_name`.
int klv3_save_settings(int path, const char *dir_name);
// Loads `dir_name` into the hardware and the path's records.  With
// force_mismatch non-zero, files from firmware of another major revision
// are accepted.
int klv3_restore_settings(int path, const char *dir_name, int force_mismatch);
// Sets up each card's clocks from the directory first, then restores as
// klv3_restore_settings.
int klv3_restore_settings_and_clock(int path, const char *dir_name, int force_mismatch);
