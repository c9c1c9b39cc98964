// Cancellation contexts: inheritance of cancellation, time-outs on private children, values and
// identifiers up the chain, callbacks and wake-ups after the lock is released.
#include "loop_fixture.h"

#include <vector>

namespace {

using ruxtest::Loop;
using Body = std::function<int(rux_co *)>;

TEST(Context, AChildOfACancelledContextStartsCancelled)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_context *root = rux_context_alloc_child(nullptr);
        rux_context_cancel(root);
        rux_context *child = rux_context_alloc_child(root);
        EXPECT_EQ(child->cancelled, 1u);
        rux_co_set_ctx(child);                  // our reference goes to the coroutine
        int t = 5000;
        EXPECT_EQ(rux_co_io_wait_cancellable(&t), -1223);
        EXPECT_EQ(t, 5000);                     // no time went by
        rux_context_put(root);
        return 0;
    });
}

TEST(Context, CancellingWakesWaitersInTheTreeAndRunsTheCallbackUnlocked)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_context *root = rux_context_alloc_child(nullptr);
        rux_context *child = rux_context_alloc_child(root);
        std::vector<int> results;
        Body waiter = [&](rux_co *) {
            rux_co_waitqueue q;
            rux_co_waitqueue_init(&q);
            results.push_back(rux_co_io_wait_cancellable_wq(&q, nullptr));
            return 0;
        };
        ruxtest::Group group;
        group.spawn(&waiter, root);
        group.spawn(&waiter, child);
        static int callbacks;
        callbacks = 0;
        // the callback takes the context's lock itself: it must not be held around the call
        root->cancel_cb = [](rux_context *ctx) {
            rux_co_mutex_lock(&ctx->lock);
            callbacks++;
            rux_co_mutex_unlock(&ctx->lock);
        };
        rux_co_schedule();                      // both wait now
        rux_context_cancel(root);
        EXPECT_EQ(callbacks, 1);
        EXPECT_EQ(child->cancelled, 1u);
        group.wait();
        EXPECT_EQ(results, (std::vector<int>{-1223, -1223}));
        rux_context_cancel(root);               // once only
        EXPECT_EQ(callbacks, 1);
        rux_context_put(child);
        rux_context_put(root);
        return 0;
    });
}

TEST(Context, ATimeOutCancelsOnlyThePrivateChild)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_context *shared = rux_context_alloc_child(nullptr);
        int result = 0;
        Body body = [&](rux_co *co) {
            rux_context *before = co->ctx;
            rux_co_ctx_set_timeout(20);
            EXPECT_NE(co->ctx, before);         // shared with its creator: a child of its own
            EXPECT_EQ(co->ctx->parent, before);
            result = rux_co_io_wait_cancellable(nullptr);
            return 0;
        };
        rux_co *c = rux_co_create(shared, [](rux_co *co, void *arg) {
            return (*static_cast<Body *>(arg))(co); }, &body);
        rux_co_join(c);
        EXPECT_EQ(result, -1223);
        EXPECT_EQ(shared->cancelled, 0u);
        rux_context_put(shared);
        return 0;
    });
}

TEST(Context, AContextReleasedBeforeItsTimeOutCoroutineRanLivesUntilThen)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        rux_co_init_ctx();
        rux_co_ctx_set_timeout(0);
        rux_context *ctx = ruxi_co_current()->ctx;
        rux_co_schedule();                      // the timer fires: a cancelling coroutine is queued
        EXPECT_EQ(ctx->refs, 2);                // ours and the cancelling coroutine's
        rux_co_set_ctx(nullptr);                // ours goes before it ran
        EXPECT_EQ(ctx->refs, 1);
        EXPECT_EQ(ctx->cancelled, 0u);
        rux_co_schedule();                      // it cancels, then frees (checked by ASan)
        rux_co_schedule();
        return 0;
    });
}

TEST(Context, ValuesAndIdentifiersFollowTheChain)
{
    Loop loop;
    loop.in_co([](rux_co *) {
        static std::vector<uint64_t> destroyed;
        destroyed.clear();
        auto destroy = [](uint64_t v) { destroyed.push_back(v); };
        rux_co_init_ctx();
        rux_co_ctx_set_val(7, 100, destroy);
        rux_co_ctx_set_val(7, 200, destroy);    // the first value is released at once
        EXPECT_EQ(destroyed, std::vector<uint64_t>{100});
        rux_co_ctx_id("outer");
        rux_context *grand = rux_context_get(ruxi_co_current()->ctx);
        std::string seen_child, seen_sibling;
        uint64_t child_val = 0;
        Body child = [&](rux_co *) {
            rux_co_ctx_id("inner");             // shadows the identifier for this coroutine only
            seen_child = rux_co_ctx_get_id();
            rux_co_ctx_set_val(9, 1, nullptr);  // shared context: goes into a private one
            Body grandchild = [&](rux_co *) {
                child_val = rux_co_ctx_get_val(7);   // found two levels up
                return 0;
            };
            rux_co *g = rux_co_create(ruxi_co_current()->ctx, [](rux_co *co, void *arg) {
                return (*static_cast<Body *>(arg))(co); }, &grandchild);
            rux_co_join(g);
            return 0;
        };
        Body sibling = [&](rux_co *) {
            seen_sibling = rux_co_ctx_get_id();
            return 0;
        };
        ruxtest::Group group;
        group.spawn(&child, grand);
        group.spawn(&sibling, grand);
        group.wait();
        EXPECT_EQ(seen_child, "inner");
        EXPECT_EQ(seen_sibling, "outer");
        EXPECT_EQ(child_val, 200u);
        EXPECT_EQ(rux_co_ctx_get_val(9), 0u);   // never leaked upwards
        EXPECT_STREQ(rux_co_ctx_get_id(), "outer");
        rux_context_put(grand);
        rux_co_set_ctx(nullptr);
        EXPECT_EQ(destroyed, (std::vector<uint64_t>{100, 200}));
        return 0;
    });
}

// Every key is a key, 0 and negative ones too: stored, found, replaced (the old value's destructor
// runs) and released with the context.
TEST(Context, KeyZeroAndNegativeKeysAreKeysLikeAnyOther)
{
    Loop loop;
    static std::vector<uint64_t> destroyed;
    destroyed.clear();
    loop.in_co([](rux_co *) {
        rux_co_init_ctx();
        auto destroy = [](uint64_t v) { destroyed.push_back(v); };
        for (int key : {0, -5, 7})
            rux_co_ctx_set_val(key, 70 + static_cast<uint64_t>(key + 5), destroy);
        EXPECT_EQ(rux_co_ctx_get_val(0), 75u);
        EXPECT_EQ(rux_co_ctx_get_val(-5), 70u);
        EXPECT_EQ(rux_co_ctx_get_val(7), 82u);
        rux_co_ctx_set_val(0, 0, nullptr);        // replaced by nothing: the slot is free again
        EXPECT_EQ(destroyed, (std::vector<uint64_t>{75}));
        EXPECT_EQ(rux_co_ctx_get_val(0), 0u);
        for (int key = 1; key <= 6; key++)        // with -5 and 7: eight keys, the free slot used
            rux_co_ctx_set_val(key + 7, 1, nullptr);
        EXPECT_EQ(rux_co_ctx_get_val(-5), 70u);
        rux_co_set_ctx(nullptr);
        EXPECT_EQ(destroyed, (std::vector<uint64_t>{75, 70, 82}));
        return 0;
    });
}

TEST(Context, MisuseIsAnInvariantFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                rux_co_init_ctx();
                for (int k = 1; k <= 9; k++)
                    rux_co_ctx_set_val(k, 1, nullptr);
                return 0;
            });
        },
        "BUG");
    EXPECT_DEATH(
        {
            Loop loop;
            loop.in_co([](rux_co *) {
                rux_context *c = rux_context_alloc_child(nullptr);
                c->refs = 0;                    // as after its last put, with the memory still there
                rux_context_get(c);
                return 0;
            });
        },
        "BUG");
}

} // namespace
