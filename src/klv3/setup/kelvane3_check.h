#pragma once
// The settings check of a channel: compares what its registers hold now with
// the firmware's features and with the channel control word last set
// explicitly, and reports settings that contradict each other.  It only
// reads.

// The number of warnings (printed on the library's diagnostic stream with
// a note that is not counted), or a negative code on a hard error (also
// kept as the error text).  A negative chan checks every channel in use and
// answers the sum, stopping at the first negative answer.
int klv3_check_settings(int path, int chan);
