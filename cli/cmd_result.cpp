// evornscheduler result ...: the records of past and live runs; each
// subcommand lives in its own file.

#include "common.h"

namespace cli {

void addResultList(CLI::App* pResult);
void addResultShow(CLI::App* pResult);
void addResultFiles(CLI::App* pResult);

CLI::Validator wholeNumber(bool blPositive)
{
    // Checked on the text, before CLI11 converts it, so that "x", "-1" or
    // "1.5" are answered in words rather than with a range of doubles.
    const std::string strWhat = blPositive ? "a positive whole number" : "a whole number, 0 or more";
    return CLI::Validator(
        [blPositive, strWhat](std::string& strText) -> std::string {
            const bool blDigits = !strText.empty() && strText.size() <= 18 &&
                                  strText.find_first_not_of("0123456789") == std::string::npos;
            if (!blDigits || (blPositive && std::stoll(strText) == 0)) {
                return strText + " is not " + strWhat;
            }
            return std::string();
        },
        blPositive ? "POSITIVE" : "NONNEGATIVE");
}

void addResultCommands(CLI::App& app)
{
    CLI::App* pResult = app.add_subcommand("result", "Read run results")->require_subcommand(1);
    pResult->footer(examples({"evornscheduler result list --last 20", "evornscheduler result show 42"}));
    addResultList(pResult);
    addResultShow(pResult);
    addResultFiles(pResult);
    addPruneCommand(pResult);
}

}  // namespace cli
