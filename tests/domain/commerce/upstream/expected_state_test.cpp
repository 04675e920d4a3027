// Reading a paid step's effect back from a node's detail (pure).
#include "domain/commerce/upstream/expected_state.h"

#include <gtest/gtest.h>

namespace orv::commerce {
namespace {

// A package change is read by what the node reports for the resources it changes, under the names
// nodes report them by: the value before the send is recorded and the change is shown only by the
// target value itself.
TEST(ExpectedStateTest, APackageChangeIsReadByTheResourceTheNodeReports) {
  const struct {
    const char* param;
    const char* shownAs;
  } cases[] = {{"bw", "out_bw"}, {"memory", "mem"}, {"cpu", "vcpu"}, {"cpu", "cpu"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.param) + " shown as " + c.shownAs);
    const Json want = expectedPackageChange(Json{{c.param, 100}}, Json{{c.param, 200}});
    const Json sent = withReadingBefore(want, Json{{c.shownAs, 100}, {"status", "on"}});
    EXPECT_EQ(sent["before"]["package"][c.param], 100) << sent.dump();
    EXPECT_EQ(readExpectedEffect(Json{{c.shownAs, 200}}, sent).shown, EffectShown::Yes);
    EXPECT_EQ(readExpectedEffect(Json{{c.shownAs, 100}}, sent).shown, EffectShown::No);
    EXPECT_EQ(readExpectedEffect(Json{{"status", "on"}}, sent).shown, EffectShown::Unreadable);
  }
}

// The send marks: written unsent with the payment, sent right before the call, and back to unsent
// (the reading before forgotten) when nothing went out after all.
TEST(ExpectedStateTest, TheSendMarksTellAStepNeverSentFromOneSent) {
  const Json paid = withSendPending(expectedRenewalState());
  EXPECT_TRUE(sendNeverMade(paid));
  EXPECT_FALSE(sendTime(paid));
  const db::Time at = std::chrono::floor<std::chrono::seconds>(db::Now());
  const Json sent = withSendTime(withReadingBefore(paid, Json{{"next_due_date", "2030-01-02T00:00:00Z"}}), at);
  EXPECT_FALSE(sendNeverMade(sent));
  EXPECT_EQ(sendTime(sent), at);
  const Json back = withoutSend(sent);
  EXPECT_TRUE(sendNeverMade(back));
  EXPECT_FALSE(back.contains("before")) << back.dump();
  EXPECT_EQ(resendCount(withResendCounted(withResendCounted(sent))), 2);
  // A row written before the marks only forgets a failed reading.
  const Json older = withBeforeUnreadable(expectedRenewalState(), "down");
  EXPECT_EQ(withoutSend(older), expectedRenewalState());
}

}  // namespace
}  // namespace orv::commerce
