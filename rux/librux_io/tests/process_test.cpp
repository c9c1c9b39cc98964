// The process object and its loop: jobs from the loop and from other threads, start and
// termination order, connections and their completions, finalisation in every state.
#include "loop_fixture.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "completion_port.h"
#include "loop_internal.h"
#include "mem_log.h"

namespace {

using ruxtest::Loop;

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(Process, JobsFromSeveralForeignThreadsAllRunOnTheLoop)
{
    Loop loop;
    std::thread::id loop_thread;
    loop.in_loop([&] { loop_thread = std::this_thread::get_id(); });
    constexpr int kThreads = 4, kJobs = 500;
    std::atomic<int> ran{0}, off_loop{0};
    struct Ctx {
        std::atomic<int> *ran, *off_loop;
        std::thread::id loop_thread;
    } ctx{&ran, &off_loop, loop_thread};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kJobs; i++)
                rux_call_in_job(loop.p, [](void *a) {
                    auto *c = static_cast<Ctx *>(a);
                    if (std::this_thread::get_id() != c->loop_thread || !rux_in_loop_thread(nullptr))
                        c->off_loop->fetch_add(1);
                    c->ran->fetch_add(1);
                }, &ctx);
        });
    for (auto &t : threads)
        t.join();
    loop.in_loop([] {});   // queued after every job above
    EXPECT_EQ(ran.load(), kThreads * kJobs);
    EXPECT_EQ(off_loop.load(), 0);
}

TEST(Process, AnotherProcesssLoopHandsJobsInAsAForeignThread)
{
    Loop a, b;
    std::thread::id b_thread;
    b.in_loop([&] { b_thread = std::this_thread::get_id(); });
    struct Hop {
        rux_process *to;
        std::thread::id ran_on;
        std::promise<void> done;
    } hop{b.p, {}, {}};
    a.in_loop([&] {
        rux_call_in_job(hop.to, [](void *arg) {
            auto *h = static_cast<Hop *>(arg);
            h->ran_on = std::this_thread::get_id();
            h->done.set_value();
        }, &hop);
    });
    hop.done.get_future().wait();
    EXPECT_EQ(hop.ran_on, b_thread);
}

TEST(Process, TerminatingWhileAWakeUpIsStillQueuedIsClean)
{
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    ASSERT_EQ(rux_process_start(p, "busy"), 0);
    std::atomic<int> ran{0};
    rux_call_in_job(p, [](void *) { usleep(50000); }, nullptr);   // keeps the loop busy
    usleep(10000);
    rux_call_in_job(p, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }, &ran);
    rux_process_terminate(p);           // posts the wake-up again while the first is queued
    EXPECT_EQ(rux_process_wait(p), 0);
    EXPECT_EQ(ran.load(), 1);
    rux_process_free(p);
}

TEST(Process, AJobQueuedBeforeStartRunsBeforeStartReturns)
{
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    EXPECT_EQ(rux_in_loop_thread(p), 1);       // no loop yet: anyone may act as it
    int ran = 0;
    rux_job job;
    rux_job_init(&job, [](void *a) { *static_cast<int *>(a) = 1; }, &ran);
    rux_job_wakeup(p, &job);
    rux_job_wakeup(p, &job);                   // queued already: left alone
    ASSERT_EQ(rux_process_start(p, "early"), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(rux_in_loop_thread(p), 0);
    rux_process_free(p);
}

TEST(Process, TerminationJobsRunLastAddedFirstAndThePoolsLast)
{
    std::vector<std::string> order;
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    struct Rec {
        std::vector<std::string> *order;
        const char *name;
        rux_process *p;
    };
    Rec a{&order, "a", p}, b{&order, "b", p};
    rux_job ja, jb;
    auto fn = [](void *arg) {
        auto *r = static_cast<Rec *>(arg);
        // the pools are stopped after every job the client added
        r->order->push_back(std::string(r->name) + (r->p->co_io ? "+pools" : "-pools"));
    };
    rux_job_init(&ja, fn, &a);
    rux_job_init(&jb, fn, &b);
    rux_add_termination_job(p, &ja);
    ASSERT_EQ(rux_process_start(p, "term"), 0);
    rux_call_in_job(p, [](void *arg) {
        auto *j = static_cast<rux_job *>(arg);
        rux_add_termination_job(static_cast<Rec *>(j->arg)->p, j);
    }, &jb);
    rux_process_terminate(p);
    EXPECT_EQ(rux_process_wait(p), 0);
    EXPECT_EQ(p->co_io, nullptr);
    rux_process_fini(p);
    rux_process_fini(p);                       // idempotent
    rux_free(p);
    EXPECT_EQ(order, (std::vector<std::string>{"b+pools", "a+pools"}));
}

TEST(Process, FinalisingInEveryStateIsClean)
{
    rux_process_free(nullptr);
    // never started
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    rux_process_fini(p);
    rux_process_fini(p);
    rux_process_free(p);
    // ended from inside the loop; later terminations from outside do nothing
    ASSERT_EQ(rux_process_alloc(&p), 0);
    p->exit_code = 7;
    ASSERT_EQ(rux_process_start(p, "x"), 0);
    rux_call_in_job(p, [](void *arg) { rux_process_terminate(static_cast<rux_process *>(arg)); }, p);
    EXPECT_EQ(rux_process_wait(p), 7);
    rux_process_terminate(p);
    // a termination from outside that lost the race with the loop's own end
    p->running = 1;
    rux_process_terminate(p);
    p->running = 0;
    rux_process_free(p);
    // embedded storage
    rux_process own;
    ASSERT_EQ(rux_process_init(&own), 0);
    ASSERT_EQ(rux_process_start(&own, "embedded-name-longer-than-15"), 0);
    EXPECT_STREQ(own.name, "embedded-name-l");
    rux_process_terminate(&own);
    rux_process_wait(&own);
    rux_process_fini(&own);
}

// A process runs once: its start job goes through the inbox its first loop closed, so a second
// start is refused at once instead of waiting for a loop that never signals. The process is left
// as it was and finalises cleanly.
TEST(Process, StartingAgainAfterTheLoopEndedIsRefused)
{
    const struct {
        const char *what;
        bool from_inside;                      // the loop ends itself, or is ended from outside
    } cases[] = {{"terminated from outside", false}, {"ended from inside", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rux_process *p;
        ASSERT_EQ(rux_process_alloc(&p), 0);
        ASSERT_EQ(rux_process_start(p, "once"), 0);
        if (c.from_inside)
            rux_call_in_job(p, [](void *arg) { rux_process_terminate(static_cast<rux_process *>(arg)); }, p);
        else
            rux_process_terminate(p);
        EXPECT_EQ(rux_process_wait(p), 0);
        EXPECT_EQ(rux_process_start(p, "again"), -RUX_ERR_UNAVAIL);
        EXPECT_EQ(rux_process_start(p, "again"), -RUX_ERR_UNAVAIL);
        EXPECT_STREQ(p->name, "once");
        EXPECT_EQ(p->evloops[0].thread, pthread_t{});
        EXPECT_EQ(rux_call_in_job(p, [](void *) { ADD_FAILURE() << "a refused job ran"; }, nullptr), -RUX_ERR_UNAVAIL);
        rux_process_free(p);
    }
}

// Ending a process while its coroutines wait (a SIGTERM handler's rux_process_free): they are
// abandoned and reported in the log, never an abort, in every kind of wait.
TEST(Process, EndingWithCoroutinesStillWaitingAbandonsThem)
{
    struct Case {
        const char *what;
        int (*body)(rux_co *, void *);
        int waiting;                            // coroutines left waiting when the loop ends
    };
    static rux_co_mutex mutex;
    static rux_co_file *listener;
    const Case cases[] = {
        {"timer", [](rux_co *, void *) {
             int t = 600000;
             return rux_co_wait_timeout(&t);
         }, 1},
        {"plain wait", [](rux_co *, void *) { return rux_co_wait(); }, 1},
        {"yielding", [](rux_co *, void *) {
             for (;;)
                 rux_co_schedule();
             return 0;
         }, 1},
        {"file job", [](rux_co *co, void *) {
             // the work returns only once the loop has ended and stops the pool, so its
             // completion can never reach the coroutine while the loop still runs coroutines
             rux_file_job_queue *q = &co->process->co_io->q[0];
             return rux_co_filejob(co->process->co_io, [](void *arg) {
                 auto *queue = static_cast<rux_file_job_queue *>(arg);
                 for (int i = 0; i < 60000; i++) {
                     pthread_mutex_lock(&queue->lock);
                     uint32_t stop = queue->stop;
                     pthread_mutex_unlock(&queue->lock);
                     if (stop)
                         return 0;
                     usleep(1000);
                 }
                 return -1;
             }, q);
         }, 1},
        {"migrated", [](rux_co *co, void *) {
             rux_co_migrate_to_thread(co->process->co_cpu);
             usleep(100000);
             rux_co_migrate_from_thread(co);
             return rux_co_wait();
         }, 1},
        {"mutex", [](rux_co *, void *) {
             rux_co_mutex_init(&mutex);
             rux_co_mutex_lock(&mutex);
             rux_co_create(nullptr, [](rux_co *, void *) {   // waits for the mutex
                 rux_co_mutex_lock(&mutex);
                 return 0;
             }, nullptr);
             return rux_co_wait();
         }, 2},
        {"accept", [](rux_co *, void *) {
             rux_netaddr any;
             rux_parse_netaddr("127.0.0.1:0", &any);
             if (rux_co_listen(&any, 5, &listener) != 0)
                 return -1;
             rux_netaddr peer;
             rux_co_file *got = nullptr;
             return rux_co_accept(listener, &peer, &got, nullptr);
         }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemLog log;
        log.Start();
        rux_process *p;
        ASSERT_EQ(rux_process_alloc(&p), 0);
        ASSERT_EQ(rux_process_start(p, "abandon"), 0);
        std::promise<void> started;
        struct Start {
            const Case *c;
            std::promise<void> *started;
        } st{&c, &started};
        rux_call_in_job(p, [](void *a) {
            auto *s = static_cast<Start *>(a);
            rux_co_create(nullptr, s->c->body, nullptr);
            rux_co_create(nullptr, [](rux_co *, void *arg) {   // after the first one ran
                static_cast<std::promise<void> *>(arg)->set_value();
                return 0;
            }, s->started);
        }, &st);
        started.get_future().wait();
        usleep(20000);                          // the file job and the migration are under way
        rux_process_free(p);
        if (listener) {                         // the application's: gone with the process
            close(static_cast<int>(listener->conn.handle));
            rux_free(listener);
            listener = nullptr;
        }
        log.Stop();
        std::string text = log.Text();
        EXPECT_EQ(count(text, "left unfinished at loop end: abandoned"), static_cast<size_t>(c.waiting)) << text;
        EXPECT_EQ(count(text, "rux_process: " + std::to_string(c.waiting) + " coroutines left unfinished when the "
                              "loop ended"), 1u) << text;
    }
}

// Helper threads go on handing in jobs while the process ends. Each job is either taken (0) and
// then run exactly once, or refused (-34) and never run; ending and finalising never abort, and
// the threads race with nobody (ThreadSanitizer checks the hand-in).
TEST(Process, JobsHandedInAfterTheLoopEndedAreRefusedFromAnyThread)
{
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    ASSERT_EQ(rux_process_start(p, "late"), 0);
    constexpr int kThreads = 4, kRefusalsEach = 200;
    std::atomic<long> taken{0}, ran{0}, other{0};
    std::vector<std::thread> helpers;
    for (int t = 0; t < kThreads; t++)
        helpers.emplace_back([&, t] {
            struct Own {                        // a job record of the helper's, freed by whoever has it
                rux_job job;
                std::atomic<long> *ran;
            };
            for (int refused = 0; refused < kRefusalsEach;) {
                int rc;
                switch (t % 3) {
                case 0:
                    rc = rux_call_in_job(p, [](void *a) { static_cast<std::atomic<long> *>(a)->fetch_add(1); }, &ran);
                    break;
                case 1:
                    rc = rux_call_in_job2(p, [](void *a, void *) { static_cast<std::atomic<long> *>(a)->fetch_add(1); },
                                          &ran, nullptr);
                    break;
                default: {
                    auto *own = new Own{{}, &ran};
                    rux_job_init(&own->job, [](void *a) {
                        auto *o = static_cast<Own *>(a);
                        o->ran->fetch_add(1);
                        delete o;
                    }, own);
                    rc = rux_job_wakeup(p, &own->job);
                    if (rc != 0) {
                        EXPECT_EQ(own->job.links.next, &own->job.links);   // left as it was
                        delete own;
                    }
                    break;
                }
                }
                if (rc == 0)
                    taken.fetch_add(1);
                else if (rc == -RUX_ERR_UNAVAIL)
                    refused++;
                else
                    other.fetch_add(1);
            }
        });
    while (taken.load() < 2000)
        std::this_thread::yield();
    rux_process_terminate(p);
    EXPECT_EQ(rux_process_wait(p), 0);
    for (auto &h : helpers)
        h.join();
    // after the end, from the client's thread too
    rux_job job;
    rux_job_init(&job, [](void *) { ADD_FAILURE() << "a refused job ran"; }, nullptr);
    EXPECT_EQ(rux_job_wakeup(p, &job), -RUX_ERR_UNAVAIL);
    EXPECT_EQ(job.links.next, &job.links);      // left as it was: may be used again
    EXPECT_EQ(rux_call_in_job(p, [](void *) { ADD_FAILURE() << "a refused job ran"; }, nullptr), -RUX_ERR_UNAVAIL);
    rux_process_fini(p);
    rux_free(p);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ran.load(), taken.load());
}

// Jobs that jobs queue while the loop ends run too, so finalisation finds none left; a job that
// keeps queueing itself is dropped after a while and reported, never a hang or an abort.
TEST(Process, JobsQueuedWhileTheLoopEndsRunOrAreDroppedAndReported)
{
    struct Chain {
        rux_process *p;
        rux_job term;
        rux_job next;
        int steps_left;                         // -1: for ever
        int ran;
    };
    const struct {
        int steps;
        bool dropped;
    } cases[] = {{3, false}, {-1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.steps);
        MemLog log;
        log.Start();
        rux_process *p;
        ASSERT_EQ(rux_process_alloc(&p), 0);
        Chain chain{p, {}, {}, c.steps, 0};
        rux_job_init(&chain.next, [](void *a) {
            auto *ch = static_cast<Chain *>(a);
            ch->ran++;
            if (ch->steps_left < 0 || --ch->steps_left > 0) {
                EXPECT_EQ(rux_job_wakeup(ch->p, &ch->next), 0);   // the loop thread queues it again
            }
        }, &chain);
        rux_job_init(&chain.term, [](void *a) {
            auto *ch = static_cast<Chain *>(a);
            EXPECT_EQ(rux_job_wakeup(ch->p, &ch->next), 0);
        }, &chain);
        rux_add_termination_job(p, &chain.term);
        ASSERT_EQ(rux_process_start(p, "chain"), 0);
        rux_process_terminate(p);
        EXPECT_EQ(rux_process_wait(p), 0);
        rux_process_fini(p);
        rux_free(p);
        log.Stop();
        if (c.dropped) {
            EXPECT_GT(chain.ran, 1);
            EXPECT_EQ(count(log.Text(), "rux_process: 1 jobs still queued at loop end were dropped"), 1u) << log.Text();
        } else {
            EXPECT_EQ(chain.ran, c.steps);
            EXPECT_EQ(count(log.Text(), "dropped"), 0u) << log.Text();
        }
    }
}

// Jobs that each queue two more while the loop ends: the drain runs a bounded number of them and
// reports the rest, rather than working through a doubling queue.
TEST(Process, JobsThatFanOutWhileTheLoopEndsAreCutShortAndReported)
{
    struct Fan {
        rux_process *p;
        rux_job term;
        long ran;
    };
    static constexpr long kStopFanningAt = 1L << 20;   // what an unbounded drain would run, about
    MemLog log;
    log.Start();
    rux_process *p;
    ASSERT_EQ(rux_process_alloc(&p), 0);
    Fan fan{p, {}, 0};
    static void (*fan_out)(void *) = [](void *a) {
        auto *f = static_cast<Fan *>(a);
        if (++f->ran >= kStopFanningAt)
            return;
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(rux_call_in_job(f->p, fan_out, f), 0);
        }
    };
    rux_job_init(&fan.term, [](void *a) { EXPECT_EQ(rux_call_in_job(static_cast<Fan *>(a)->p, fan_out, a), 0); }, &fan);
    rux_add_termination_job(p, &fan.term);
    ASSERT_EQ(rux_process_start(p, "fan"), 0);
    rux_process_terminate(p);
    EXPECT_EQ(rux_process_wait(p), 0);
    rux_process_fini(p);
    rux_free(p);
    log.Stop();
    EXPECT_GT(fan.ran, 1000);
    EXPECT_LT(fan.ran, kStopFanningAt / 4);
    EXPECT_EQ(count(log.Text(), "jobs still queued at loop end were dropped"), 1u) << log.Text();
}

// Records of rux_call_in_job that the loop ran go to the other threads in chains; a thread takes
// one chain, never all that wait, so no call walks more than a chain's length of them.
TEST(Process, AThreadTakesOneChainOfSpareJobRecordsNotAll)
{
    constexpr int kJobs = 64 * 40;
    for (int round = 0; round < 2; round++) {
        rux_process *p;
        ASSERT_EQ(rux_process_alloc(&p), 0);
        ASSERT_EQ(rux_process_start(p, "records"), 0);
        std::atomic<int> ran{0};
        std::thread([&] {
            if (round == 0) {                   // the loop runs these and keeps their records
                for (int i = 0; i < kJobs; i++)
                    EXPECT_EQ(rux_call_in_job(p, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }, &ran), 0);
            } else {                            // a fresh thread with nothing cached takes some
                EXPECT_EQ(rux_call_in_job(p, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }, &ran), 0);
                EXPECT_LT(ruxi_call_records_cached(), 128u);
            }
        }).join();
        rux_process_terminate(p);
        EXPECT_EQ(rux_process_wait(p), 0);
        rux_process_fini(p);
        rux_free(p);
        EXPECT_EQ(ran.load(), round == 0 ? kJobs : 1);
    }
}

TEST(Process, MisuseIsAnInvariantFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("RUX_NR_EVLOOPS", "2", 1);
            rux_process *p;
            rux_process_alloc(&p);
        },
        "BUG");
    for (const char *v : {"-3", "1"}) {
        setenv("RUX_NR_EVLOOPS", v, 1);
        rux_process *p;
        ASSERT_EQ(rux_process_alloc(&p), 0);
        EXPECT_EQ(p->nr_evloops, 1u);
        rux_process_free(p);
    }
    unsetenv("RUX_NR_EVLOOPS");
    EXPECT_DEATH(
        {
            Loop loop;
            rux_process_start(loop.p, "again");
        },
        "BUG");
    EXPECT_DEATH(
        {
            Loop loop;
            rux_job job;
            rux_job_init(&job, [](void *) { usleep(200000); }, nullptr);
            rux_job blocker;
            rux_job_init(&blocker, [](void *) { usleep(200000); }, nullptr);
            rux_job_wakeup(loop.p, &blocker);
            rux_job_wakeup(loop.p, &job);
            rux_job_wakeup(loop.p, &job);     // still queued: a second remote wake-up
        },
        "double wakeup");
}

// A connection over one end of a socket pair, with a read issued through the port.
struct Conn {
    rux_ioconn conn;
    char buf[16];
    std::atomic<int> *ready;
};

void start_read(rux_ioconn *conn, bool keep, rux_iocp *kept)
{
    rux_iocp *req = kept;
    if (!keep)
        req = static_cast<rux_iocp *>(rux_malloc(sizeof(rux_iocp)));
    rux_iocp_init(req, conn, RUX_IOCP_READ | (keep ? RUX_IOCP_KEEP : 0));
    rux_cd_list_add_tail(&conn->pending, &req->links);
    Conn *c = rux_container_of(conn, Conn, conn);
    int r = ruxi_port_read(static_cast<ruxi_port *>(conn->process->port), static_cast<int>(conn->handle),
                           &req->ov, c->buf, sizeof c->buf, 0);
    EXPECT_EQ(r, RUXI_WIN_IO_PENDING);
}

TEST(Process, ACompletionReachesTheConnectionsCallback)
{
    Loop loop;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<int> ready{0};
    Conn *c = static_cast<Conn *>(rux_zmalloc(sizeof(Conn)));
    rux_iocp req;
    loop.in_loop([&] {
        rux_ioconn_init(loop.p, &c->conn);
        c->conn.handle = fds[0];
        c->conn.wanted = RUX_EV_READ;
        c->ready = &ready;
        c->conn.data_ready = [](rux_ioconn *conn) {
            Conn *cc = rux_container_of(conn, Conn, conn);
            cc->ready->store(static_cast<int>(conn->result_bytes));
        };
        rux_ioconn_register(&c->conn);
        start_read(&c->conn, true, &req);
    });
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    for (int i = 0; i < 2000 && !ready.load(); i++)
        usleep(1000);
    EXPECT_EQ(ready.load(), 5);
    loop.in_loop([&] { rux_ioconn_unregister(&c->conn); });   // the destructor closes fds[0]
    close(fds[1]);
}

TEST(Process, ACompletionForAnUnregisteredConnectionIsAbsorbed)
{
    Loop loop;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<int> ready{0};
    Conn *c = static_cast<Conn *>(rux_zmalloc(sizeof(Conn)));
    loop.in_loop([&] {
        rux_ioconn_init(loop.p, &c->conn);
        c->conn.handle = fds[0];
        c->conn.wanted = RUX_EV_READ;
        c->ready = &ready;
        c->conn.data_ready = [](rux_ioconn *conn) { rux_container_of(conn, Conn, conn)->ready->store(1); };
        c->conn.hold = 1;                     // we destroy it ourselves, after the completion
        rux_ioconn_register(&c->conn);
        start_read(&c->conn, false, nullptr);
        rux_ioconn_unregister(&c->conn);      // the heap request is orphaned, still pending
    });
    ASSERT_EQ(write(fds[1], "late", 4), 4);
    usleep(20000);
    loop.in_loop([&] {});
    EXPECT_EQ(ready.load(), 0);
    loop.in_loop([&] { rux_ioconn_destruct(&c->conn); });   // frees the orphan when it completes
    close(fds[1]);
}

TEST(Process, DescriptorUsersAreAskedOnlyForTooManySockets)
{
    Loop loop;
    loop.in_loop([&] {
        rux_fd_user u;
        int calls = 0;
        rux_init_fd_user(loop.p, &u, [](void *a) { return ++*static_cast<int *>(a) < 3 ? 2 : 0; }, &calls);
        EXPECT_EQ(ruxi_release_fds(loop.p, 10054, 16), -10054);
        EXPECT_EQ(ruxi_release_fds(loop.p, 10024, 16), 4);
        EXPECT_EQ(calls, 3);
        rux_cd_list_del(&u.links);
    });
}

} // namespace
