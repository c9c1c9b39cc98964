/* A plain C client of the loop: it starts a process, runs coroutines that wait, lock, migrate to a
 * pool thread and are cancelled, and terminates cleanly. Exit code 0 on success. */
#include <rux_io.h>
#include <stdio.h>

struct shared {
  rux_co_mutex lock;
  rux_context *ctx;
  int in_lock;
  int overlaps;
  int migrated_ok;
  int cancelled;
  int done;
  rux_co *main_co;
};

static int worker(rux_co *co, void *arg) {
  struct shared *s = arg;
  int pause = 2;
  rux_co_wait_timeout(&pause);                /* wait */
  rux_co_mutex_lock(&s->lock);                /* lock, and yield while holding it */
  if (s->in_lock++) s->overlaps++;
  rux_co_schedule();
  s->in_lock--;
  rux_co_mutex_unlock(&s->lock);
  if (rux_co_migrate_to_thread(co->process->co_io) == co && !rux_in_loop_thread(NULL)) {
    rux_co_migrate_from_thread(co);           /* migrate and come back */
    s->migrated_ok += rux_in_loop_thread(NULL);
  }
  if (rux_co_io_wait_cancellable(NULL) == -1223) s->cancelled++;   /* until cancelled */
  if (++s->done == 4) rux_co_wakeup(s->main_co);
  return 0;
}

static int controller(rux_co *co, void *arg) {
  struct shared *s = arg;
  int i, pause;
  s->main_co = co;
  rux_co_mutex_init(&s->lock);
  s->ctx = rux_context_alloc_child(NULL);
  for (i = 0; i < 4; i++) rux_co_create(s->ctx, worker, s);
  pause = 50;
  rux_co_wait_timeout(&pause);
  rux_context_cancel(s->ctx);
  while (s->done < 4) rux_co_wait();
  rux_context_put(s->ctx);
  rux_process_terminate(co->process);
  return 0;
}

static void start(void *arg) {
  struct shared *s = arg;
  rux_co_create(NULL, controller, s);
}

int main(void) {
  struct shared s = {0};
  rux_process *p;
  if (rux_process_alloc(&p) != 0) return 1;
  if (rux_process_start(p, "c-client") != 0) return 2;
  rux_call_in_job(p, start, &s);
  if (rux_process_wait(p) != 0) return 3;
  rux_process_free(p);
  if (s.overlaps != 0 || s.migrated_ok != 4 || s.cancelled != 4) {
    fprintf(stderr, "overlaps %d migrated %d cancelled %d\n", s.overlaps, s.migrated_ok, s.cancelled);
    return 4;
  }
  printf("ok\n");
  return 0;
}
