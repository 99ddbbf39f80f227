#pragma once
// A real ko.server with one session, for tests of the read command.

#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class ReadCommandE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c_ = srv_->connect();
    }
    // Reads a region ("x y t nx ny nt") of handle h in `type` into a fresh
    // file of the server and returns its bytes.
    std::string read_to_file(const std::string &region, int h, const std::string &type) {
        const std::string file =
            (dir_ / std::string("r").append(std::to_string(++files_))).string();
        const std::string reply = c_->command("read " + region + " from " + std::to_string(h) +
                                              " " + type + " to-local-file '" + file + "'");
        EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
        return ko_test::read_file(file);
    }
    std::unique_ptr<ko_test::ServerProcess> srv_;
    std::unique_ptr<ko_test::TcpClient> c_;
    ko_test::TempDir dir_;
    int files_ = 0;
};
