// The I2C devices of one simulated card of each generation: temperature
// readings and their conversion, a sensor that fails, the over-temperature
// limit as each generation writes it, the LM82 listing, the LMK61E2 from a
// register file, its EEPROM save and read-back, and the Mini's fan speed.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

std::string err() {
    return klv3_get_error_message();
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// The three revision words share the low half 0x1003 and differ from bit 16 up, with 0, 2 and 3.
// That part is what separates kMini from kKelvane4, which both run on the gen2 persona.
constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;

// Each test opens the generation it needs, and may open another one later in the same test. The
// log helper depends on open() having switched the I2C devices on.
class I2c : public ::testing::Test {
  protected:
    // Connects to a fresh card of the given generation. Failures are recorded without stopping, as
    // a fatal assertion is not possible in a function that returns int; callers assert on the
    // returned path.
    int open(const char *persona, std::uint32_t revision) {
        // The previous connection is closed before the card named "c" is set up again.
        if (path >= 0) klv3_close(path, Klv3UnlinkNone);
        auto c = sim.card("c", persona, "port2=+1");
        sim.board("c", revision, 4);
        sim.ok("i2c c on");
        path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        // Unpacking features needs a valid path, and EXPECT_GE above does not end the function.
        if (path >= 0) {
            EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        }
        // Done last, so that writes made while connecting do not appear in the first i2c_log() of
        // a test.
        sim.ok("i2c-log-clear c");
        return path;
    }
    void TearDown() override {
        // The path is still -1 if the test did not open a card.
        if (path >= 0) klv3_close(path, Klv3UnlinkNone);
    }
    // The host's writes to I2C devices since the last clear, without "* ".
    Lines i2c_log() {
        // The simulator answers with one line per write, each starting with "* ", and a closing "*
        // end" that is dropped.
        std::istringstream in(sim.ok("i2c-log c"));
        Lines out;
        std::string line;
        while (std::getline(in, line))
            if (line != "* end") out.push_back(line.substr(2));
        // Cleared after reading, so each call returns the writes since the one before, and a test
        // can check its steps one by one.
        sim.ok("i2c-log-clear c");
        return out;
    }
    ko_test::Klv3Sim sim;
    ko_test::TempDir tmp;
    int path = -1;
};

TEST_F(I2c, AdcBoardTemperaturesByGeneration) {
    // The four sensors sit at consecutive addresses, starting at 0x48 on the gen1 card and at 0x49
    // on the gen2 ones.
    const struct {
        const char *persona;
        std::uint32_t revision;
        int first_sensor;
    } gens[] = {{"gen1", kKelvane3, 0x48}, {"gen2", kMini, 0x49}, {"gen2", kKelvane4, 0x49}};
    for (const auto &g : gens) {
        SCOPED_TRACE(g.revision);
        ASSERT_GE(open(g.persona, g.revision), 0);
        // All values are multiples of half a degree, which the sensor can represent, so the floats
        // can be compared exactly.
        const double degrees[] = {25.5, -25.0, 0.5, 99.0};
        for (int i = 0; i < 4; ++i)
            sim.ok("i2c-temp c 3 " + std::to_string(g.first_sensor + i) + " " +
                   std::to_string(degrees[i]));
        float t[4] = {};
        ASSERT_EQ(klv3_i2c_read_adc_temp(path, 0, t), 0) << err();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t[i], static_cast<float>(degrees[i])) << i;
        // A plain read, no pointer written.
        EXPECT_TRUE(i2c_log().empty());

        // The third sensor fails: it and the last read -100.
        sim.fault("c", 3, "count 0");
        // The first two sensors were read before the failure, so t[1] keeps its -25 while the rest
        // are filled with -100.
        EXPECT_EQ(klv3_i2c_read_adc_temp(path, 0, t), -1);
        EXPECT_EQ(err(), "klv3_i2c_read_adc_temp: kelvane3FemI2CRead returns error -1");
        EXPECT_EQ(t[1], -25.0f);
        EXPECT_EQ(t[2], -100.0f);
        EXPECT_EQ(t[3], -100.0f);
        // The system has one card, so card 1 is the first illegal number, with a code different
        // from a failed read.
        EXPECT_EQ(klv3_i2c_read_adc_temp(path, 1, t), -3);
        EXPECT_EQ(err(), "klv3_i2c_read_adc_temp: illegal card specified (1)");
    }
}

// The raw bytes of the conversion: 0x19 0x80 is 25.5, 0xe7 0x00 -25.0 (the
// low byte's bits below the half degree are not significant).
TEST_F(I2c, ConversionOfRawBytes) {
    ASSERT_GE(open("gen2", kMini), 0);
    const struct {
        double set;
        float read;
    } cases[] = {{25.5, 25.5f}, {-25.0, -25.0f}, {25.75, 25.5f}, {-0.5, -0.5f}, {127.5, 127.5f}};
    // 25.75 is 0x19C0; without the bits below the half degree it is 0x1980, or 25.5. For -0.5 the
    // bytes are 0xFF80, which checks the sign, and 127.5 is 0x7F80, the largest positive value in
    // half degrees.
    for (const auto &c : cases) {
        sim.ok("i2c-temp c 3 0x49 " + std::to_string(c.set));
        float t[4] = {};
        ASSERT_EQ(klv3_i2c_read_adc_temp(path, 0, t), 0) << err();
        EXPECT_EQ(t[0], c.read) << c.set;
    }
    // The temperature is the one from the last case. Pointer, configuration and both limits show
    // that reading changed nothing: 0x4b00 and 0x5000 are 75 and 80 degrees, the power-on values
    // of an LM75.
    EXPECT_EQ(sim.ok("i2c-lm75 c 3 0x49"), "* lm75 pointer=0 config=0x00 thyst=0x4b00 "
                                           "tos=0x5000 temp=0x7f80\n");
}

TEST_F(I2c, OverTemperatureLimitPerGeneration) {
    ASSERT_GE(open("gen1", kKelvane3), 0);
    // The limit 70 is 0x46. The hysteresis register gets 65, or 0x41, five degrees lower.
    ASSERT_EQ(klv3_i2c_set_adc_temp_limit(path, 0, 70), 0) << err();
    Lines want;
    for (int dev = 0x48; dev <= 0x4b; ++dev) {
        char d[8];
        std::snprintf(d, sizeof d, "0x%02x", dev);
        // Each string is the register number followed by its data: configuration, limit,
        // hysteresis. The last write is a lone 00 that sets the pointer back to the temperature
        // register. It is needed because klv3_i2c_read_adc_temp reads without writing a pointer
        // and would otherwise return the hysteresis.
        for (const char *bytes : {" 01 10", " 03 46 00", " 02 41 00", " 00"})
            want.push_back(std::string("i2c 3 ") + d + bytes);
    }
    EXPECT_EQ(i2c_log(), want);
    sim.ok("i2c-temp c 3 0x4a 31");
    EXPECT_EQ(sim.ok("i2c-lm75 c 3 0x4a"),
              "* lm75 pointer=0 config=0x10 thyst=0x4100 tos=0x4600 temp=0x1f00\n");
    float t[4] = {};
    // Confirms the last write of the sequence: the reading is 31 degrees and not one of the
    // limits.
    ASSERT_EQ(klv3_i2c_read_adc_temp(path, 0, t), 0) << err();
    EXPECT_EQ(t[2], 31.0f);

    // The newer generations address the registers; Kelvane4 has a fifth
    // sensor for the limits.
    ASSERT_GE(open("gen2", kKelvane4), 0);
    // Card -1 addresses all cards, which here is the single card 0.
    ASSERT_EQ(klv3_i2c_set_adc_temp_limit(path, -1, 70), 0) << err();
    want.clear();
    // Five devices, 0x49..0x4d, although klv3_i2c_read_adc_temp returns four temperatures.
    for (int dev = 0x49; dev <= 0x4d; ++dev) {
        char d[8];
        std::snprintf(d, sizeof d, "0x%02x", dev);
        want.push_back(std::string("reg 3 ") + d + " 0x01 10");
        want.push_back(std::string("reg 3 ") + d + " 0x03 46 00");
        want.push_back(std::string("reg 3 ") + d + " 0x02 41 00");
        // Resetting the pointer has no data, so it stays a plain write even where the registers
        // are addressed.
        want.push_back(std::string("i2c 3 ") + d + " 00");
    }
    EXPECT_EQ(i2c_log(), want);
    // The fifth sensor has the same limits as the others; its temperature is 0 because the test
    // did not set one.
    EXPECT_EQ(sim.ok("i2c-lm75 c 3 0x4d"),
              "* lm75 pointer=0 config=0x10 thyst=0x4100 tos=0x4600 temp=0x0000\n");

    // A refused write names the sensor and the register.
    sim.fault("c", 2, "error 1");
    // The second write fails. The first, the configuration of chip 0, went through, so the message
    // has to name the limit register of that same chip.
    const int rc = klv3_i2c_set_adc_temp_limit(path, 0, 70);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(err(), "klv3_i2c_set_adc_temp_limit: path 0, chip 0 kelvane3FemI2CWriteRegAddr "
                     "returns error " +
                         std::to_string(rc) + " writing LM75_REG_T_OS");
}

TEST_F(I2c, MidPlaneTemperatures) {
    ASSERT_GE(open("gen2", kKelvane4), 0);
    // These sensors are on bus 4. Address 0x4d also exists on bus 3 as the fifth limit sensor, so
    // the bus number is what tells the two apart.
    sim.ok("i2c-temp c 4 0x4d 30");
    sim.ok("i2c-temp c 4 0x4e 31.5");
    sim.ok("i2c-temp c 4 0x4f -2");
    float t[3] = {};
    ASSERT_EQ(klv3_i2c_read_mid_plane_temp(path, t), 0) << err();
    EXPECT_EQ(t[0], 30.0f);
    EXPECT_EQ(t[1], 31.5f);
    EXPECT_EQ(t[2], -2.0f);
    ASSERT_GE(open("gen2", kMini), 0);
    // The Mini uses the same gen2 persona, so the refusal must come from the revision and not from
    // missing devices.
    EXPECT_EQ(klv3_i2c_read_mid_plane_temp(path, t), -2);
    EXPECT_EQ(err(), "klv3_i2c_read_mid_plane_temp: Only supported on KElvane4");
}

TEST_F(I2c, Lm82Listing) {
    ASSERT_GE(open("gen1", kKelvane3), 0);
    // The listing shows raw register bytes: 41.5 appears as 41, and -3 as the unsigned byte 253,
    // 0xFD.
    sim.ok("fem-temp c 41.5 -3");
    sim.ok("lm82 c 0x42 110");
    sim.ok("lm82 c 0xfe 1");
    testing::internal::CaptureStdout();
    // The result is kept and checked after the capture has ended, since a failed ASSERT in between
    // would leave stdout captured.
    const int rc = klv3_i2c_print_lm82_regs(path, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << err();
    // The order is that of the listing and not of the addresses: FE comes between 03 and 05.
    EXPECT_EQ(out, "Card 0: Reg Local Temp   Addr=00 =  41 = 0x29\n"
                   "Card 0: Reg Remote Temp  Addr=01 = 253 = 0xFD\n"
                   "Card 0: Reg Status       Addr=02 =   0 = 0x00\n"
                   "Card 0: Reg Config       Addr=03 =   0 = 0x00\n"
                   "Card 0: Reg Manf Id      Addr=FE =   1 = 0x01\n"
                   "Card 0: Reg Local Hi Set Addr=05 =   0 = 0x00\n"
                   "Card 0: Reg Rem High Set Addr=07 =   0 = 0x00\n"
                   "Card 0: Reg T_CRIT       Addr=42 = 110 = 0x6E\n");
    EXPECT_EQ(klv3_i2c_print_lm82_regs(path, 2), -3);
    EXPECT_EQ(err(), "klv3_i2c_print_lm82_regs: illegal card specified (2)");
    ASSERT_GE(open("gen2", kMini), 0);
    EXPECT_EQ(klv3_i2c_print_lm82_regs(path, 0), -2);
    EXPECT_EQ(err(), "klv3_i2c_print_lm82_regs: Only supported on Kelvane3 ");
}

TEST_F(I2c, Lmk61e2RegisterFileSaveAndReadBack) {
    ASSERT_GE(open("gen2", kKelvane4), 0);
    // Writes a file in the temporary directory and returns its name. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before the library opens the
    // file.
    auto file = [&](const std::string &name, const std::string &text) {
        std::ofstream(tmp / name) << text;
        return (tmp / name).string();
    };
    // 60 lines: registers 0x10.. get 0..59; then line 61 refuses the file.
    std::string sixty;
    // The high byte of the value is the register and the low byte the data: i = 1 gives 0x1101, so
    // register 0x11 gets 1. The tab and the CR LF ending check that both are accepted.
    for (int i = 0; i < 60; ++i) {
        char l[32];
        std::snprintf(l, sizeof l, "R%d\t0x%04X\r\n", i, (0x10 + i) << 8 | i);
        sixty += l;
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(klv3_lmk61e2_write_from_file(path, 0, 0, file("a.txt", sixty).c_str()), 0) << err();
    const std::string echo = testing::internal::GetCapturedStdout();
    // The length counts the line end that the echo strips: 2 for R0, 1 for the tab, 6 for the
    // value and 2 for CR LF make 11.
    EXPECT_EQ(echo.substr(0, echo.find('\n') + 1), "'R0\t0x1000' => len=11, Addr 10, Data 00\n");
    EXPECT_EQ(i2c_log().size(), 60u);
    std::uint8_t back[60] = {};
    // Reads the block back from register 0x10, the first one the file wrote, so back[i] must equal
    // i.
    ASSERT_EQ(klv3_lmk61e2_read(path, 0, 0, 0x10, 60, back), 0) << err();
    for (int i = 0; i < 60; ++i) EXPECT_EQ(back[i], i);

    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {sixty + "R60 0x4c00\n", "klv3_lmk61e2_prog_from_file: Too many lines of data, maximum 60"},
        {"R1 0x1201\nR2 =5\n",
         "klv3_lmk61e2_prog_from_file: Unexpected format at line 2,  'R2 =5'"},
        {"R1 0x1201\n\n", "klv3_lmk61e2_prog_from_file: Unexpected format at line 2,  ''"},
        {"R1 " + std::string(97, '1') + "\n",
         "klv3_lmk61e2_prog_from_file: Unexpected format at line 1,  'R1 " + std::string(97, '1') +
             "'"},
        // A leading 0 is octal: "089" is not a number, not register 0.
        {"R1 0x1201\nR4 089\n",
         "klv3_lmk61e2_prog_from_file: Unexpected format at line 2,  'R4 089'"},
        {"R1 0x12 trailing\n",
         "klv3_lmk61e2_prog_from_file: Unexpected format at line 1,  'R1 0x12 trailing'"},
        {std::string("R1 0x1201\nR2 0x13\0"
                     "01\n",
                     21),
         "klv3_lmk61e2_prog_from_file: Unexpected format at line 2,  'R2 0x13'"},
        {"R1 -5\n", "klv3_lmk61e2_prog_from_file: Register and value out of range 0..0xFFFF at "
                    "line 1,  'R1 -5'"},
        {"R1 0x10000\n", "klv3_lmk61e2_prog_from_file: Register and value out of range 0..0xFFFF "
                         "at line 1,  'R1 0x10000'"},
        {"R1 99999999999999999999\n",
         "klv3_lmk61e2_prog_from_file: Register and value out of range 0..0xFFFF at line 1,  'R1 "
         "99999999999999999999'"},
        {"R99999999999999999999 0x1201\n",
         "klv3_lmk61e2_prog_from_file: Unexpected format at line 1,  'R99999999999999999999 "
         "0x1201'"},
    };
    for (const auto &r : refused) {
        // Captured and thrown away, so that echoed lines do not clutter the test output.
        testing::internal::CaptureStdout();
        const std::string name = file("b.txt", r.text);
        EXPECT_EQ(klv3_lmk61e2_write_from_file(path, 0, 0, name.c_str()), -1);
        testing::internal::GetCapturedStdout();
        // The text names the line and the file.
        EXPECT_EQ(err(), r.error + " in file " + name);
        // Also holds when the first line was good: the whole file is parsed before the first
        // register is written.
        EXPECT_TRUE(i2c_log().empty()) << "nothing written";
    }
    EXPECT_EQ(klv3_lmk61e2_write_from_file(path, 0, 0, (tmp / "none").c_str()), -1);
    EXPECT_EQ(err().rfind("klv3_lmk61e2_prog_from_file: Cannot open file ", 0), 0u);

    // R3 0x1234 writes 0x34 to register 0x12 of the mid-plane device, and the
    // save copies the registers into its EEPROM.
    testing::internal::CaptureStdout();
    // The file has no newline at its end, which is accepted; the echoed length is therefore 9.
    ASSERT_EQ(klv3_lmk61e2_write_from_file(path, 0, 1, file("c.txt", "R3 0x1234").c_str()), 0)
        << err();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "'R3 0x1234' => len=9, Addr 12, Data 34\n");
    // The register comes from the high byte of the value, 0x12, and not from the 3 in R3.
    EXPECT_EQ(i2c_log(), Lines{"reg 7 0x5a 0x12 34"});
    ASSERT_EQ(klv3_lmk61e2_save_to_eeprom(path, 0, 1), 0) << err();
    // The order matters: register 0x38 holds be just while 53 is written to 0x31, and is set back
    // to 00 directly afterwards.
    EXPECT_EQ(i2c_log(), (Lines{"reg 7 0x5a 0x31 50", "reg 7 0x5a 0x38 be", "reg 7 0x5a 0x31 53",
                                "reg 7 0x5a 0x38 00", "reg 7 0x5a 0x31 50", "reg 7 0x5a 0x31 10"}));
    EXPECT_EQ(sim.ok("i2c-lmk c 7 0x5a eeprom 0x12 1"), "* saves=1 34\n");
    // The save count of the device on bus 3 is still 0, so the save reached the selected device
    // alone.
    EXPECT_EQ(sim.ok("i2c-lmk c 3 0x58 eeprom 0x10 1"), "* saves=0 00\n");

    EXPECT_EQ(klv3_lmk61e2_read(path, 1, 0, 0, 1, back), -1);
    EXPECT_EQ(err(), "klv3_lmk61e2_read: Illegal card 1, expected 0..0");
    const Klv3I2CAddrData one{1, 2};
    // The write answers -3 for an illegal card where the read above answers -1, and the two texts
    // differ as well.
    EXPECT_EQ(klv3_lmk61e2_write(path, 1, 0, 1, &one), -3);
    EXPECT_EQ(err(), "klv3_lmk61e2_write: illegal card specified (1)");
}

TEST_F(I2c, MiniFanSpeed) {
    ASSERT_GE(open("gen2", kMini), 0);
    ASSERT_EQ(klv3m_write_fan_speed(path, -1, 200), 0) << err();
    // The device gets the complement of the speed: 255 - 200 = 55, which is 0x37. There is one
    // write because -1 covers a single card here.
    EXPECT_EQ(i2c_log(), Lines{"i2c 3 0x2c 00 37"});
    int speed = -1;
    ASSERT_EQ(klv3m_read_fan_speed(path, 0, &speed), 0) << err();
    // Reading undoes the complement, 255 - 55 = 200, so callers see the same scale in both
    // directions.
    EXPECT_EQ(speed, 200);
    EXPECT_EQ(klv3m_write_fan_speed(path, 3, 1), -3);
    EXPECT_EQ(err(), "klv3m_write_fan_speed: illegal card specified (3)");
    EXPECT_EQ(klv3m_read_fan_speed(path, 1, &speed), -1);
    EXPECT_EQ(err(), "klv3m_read_fan_speed: Illegal card 1, expected 0..0");
}

// No fixture and no simulator: an invalid path has to be refused before a card is needed.
TEST(I2cPaths, InvalidPathsAreRefused) {
    float t[8];
    std::uint8_t b[2];
    int v;
    // The calls run while the array is being filled, so each later call may replace the message of
    // the one before. The texts serve as labels in the failure output.
    const struct {
        int rc;
        const char *text;
    } calls[] = {
        {klv3_i2c_read_adc_temp(40, 0, t), "klv3_i2c_read_adc_temp: invalid path 40"},
        {klv3_i2c_read_mid_plane_temp(40, t), "klv3_i2c_read_mid_plane_temp: invalid path 40"},
        {klv3_i2c_set_adc_temp_limit(40, 0, 1), "klv3_i2c_set_adc_temp_limit: invalid path 40"},
        {klv3_i2c_print_lm82_regs(40, 0), "klv3_i2c_print_lm82_regs: invalid path 40"},
        {klv3_lmk61e2_write_from_file(40, 0, 0, "x"),
         "klv3_lmk61e2_prog_from_file: invalid path 40"},
        {klv3_lmk61e2_save_to_eeprom(40, 0, 0), "klv3_lmk61e2_save_to_eeprom: invalid path 40"},
        {klv3_lmk61e2_read(40, 0, 0, 0, 1, b), "klv3_lmk61e2_read: invalid path 40"},
        {klv3m_write_fan_speed(40, 0, 1), "klv3m_write_fan_speed: invalid path 40"},
        {klv3m_read_fan_speed(40, 0, &v), "klv3m_read_fan_speed: invalid path 40"},
    };
    for (const auto &c : calls) {
        // Each call's text was current when it returned; check the codes.
        EXPECT_EQ(c.rc, -2) << c.text;
    }
    // Called again on its own, so that one message can be checked while it is still current.
    EXPECT_EQ(klv3m_read_fan_speed(40, 0, &v), -2);
    EXPECT_EQ(err(), "klv3m_read_fan_speed: invalid path 40");
}

} // namespace
