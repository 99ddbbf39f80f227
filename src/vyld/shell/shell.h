#pragma once
// The program shell of vyld: the images named on the command line.

#include "vyld/frame/program.h"

struct MainWin;

void add_commandline_images(MainWin *mwp);
