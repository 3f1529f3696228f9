// The fixture of the channel tests: raw exchanges and enumeration through the
// back-end, and the reports they should put on the wire, in either build.
#ifndef TOLVEX_TESTS_CHANNEL_SUPPORT_H
#define TOLVEX_TESTS_CHANNEL_SUPPORT_H

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace testsupport {

class ChannelTest : public BusTest {
protected:
    // One exchange: frame[0] is the byte before the command, which the back-end
    // sends or leaves out as its report needs.
    static int Transfer(const std::string& name, std::vector<uint8_t> frame, unsigned char* response,
                        int responseLength) {
        std::string copy = name;
        return Tolvex().SkfTransfer(frame.data(), static_cast<int>(frame.size()) - 1, response, responseLength,
                                    copy.data());
    }
    static int Transfer(int id, std::vector<uint8_t> frame, unsigned char* response, int responseLength) {
        return Transfer(KeyName(id), std::move(frame), response, responseLength);
    }

    // The name FindPort gives at index, after checking its result; "untouched"
    // when it did not write the name.
    static std::string FindPort(int index, int expectedResult = 0) {
        char name[260];
        std::strcpy(name, "untouched");
        EXPECT_EQ(Tolvex().FindPort(index, name), expectedResult);
        return name;
    }

    // A request report as the bus sees it: the build's leading bytes, the
    // command, zeros to the report's end.
    static std::vector<uint8_t> Report(const std::vector<uint8_t>& command, size_t length = kBuild.reportLength) {
        std::vector<uint8_t> report(kBuild.leadingBytes, 0);
        report.insert(report.end(), command.begin(), command.end());
        report.resize(length, 0);
        return report;
    }

    // A request as SentFrames gives it: the command and zeros, without the leading bytes.
    static std::vector<uint8_t> Frame(const std::vector<uint8_t>& command, size_t length = kBuild.reportLength) {
        std::vector<uint8_t> report = Report(command, length);
        return {report.begin() + kBuild.leadingBytes, report.end()};
    }
};

}  // namespace testsupport

#endif
