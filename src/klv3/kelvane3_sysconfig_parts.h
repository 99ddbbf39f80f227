#pragma once
// Entry points that configuration calls and that live with the Mini-stream
// code.  Declared weak so that the
// library links while one of them is absent: configuration refuses the step
// with a clear text instead.

#include <cstdint>

int klv3m_config_readout_tcp(int path, int card, const char *hostname, int tcp_port)
    __attribute__((weak));
int klv3m_restart_readout_tcp(int path, int card) __attribute__((weak));
int klv3m_scalar_mkmod(int path, const char *mod_name, int num_tf) __attribute__((weak));
