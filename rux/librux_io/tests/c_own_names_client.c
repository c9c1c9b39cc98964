/* A C program that defines functions of its own under names the library also
 * exports without its prefix (a program's own red-black tree or timer wheel
 * would). The library must keep calling its own: these end the program if
 * the library's timers, configurations or buffer queues reach them. Exit
 * code 0 on success. */
#include <rux_io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void replaced(const char *name) {
  fprintf(stderr, "the library called the program's %s\n", name);
  abort();
}

rux_rb_node *rb_first(const rux_rb_root *root) { (void)root; replaced("rb_first"); return NULL; }
rux_rb_node *rb_next(const rux_rb_node *node) { (void)node; replaced("rb_next"); return NULL; }
void rb_insert_fixup(rux_rb_root *root, rux_rb_node *node) { (void)root; (void)node; replaced("rb_insert_fixup"); }
void rb_delete(rux_rb_root *root, rux_rb_node *node) { (void)root; (void)node; replaced("rb_delete"); }
int mod_timer(rux_timer *t, int64_t delay_ms) { (void)t; (void)delay_ms; replaced("mod_timer"); return 0; }
int del_timer_sync(rux_timer *t) { (void)t; replaced("del_timer_sync"); return 0; }
int check_timers(rux_timer_tree *tree) { (void)tree; replaced("check_timers"); return 0; }
uint64_t get_abs_time_ms(void) { replaced("get_abs_time_ms"); return 0; }
int bufqueue_init(bufqueue *q) { (void)q; replaced("bufqueue_init"); return 0; }
void bufqueue_clear(bufqueue *q) { (void)q; replaced("bufqueue_clear"); }

static int slept;

static int sleeper(rux_co *co, void *arg) {
  int i, pause;
  rux_upipe *pipe = rux_upipe_create(1024); /* a pipe holds a buffer queue */
  (void)arg;
  if (!pipe) return 0;
  rux_upipe_close(pipe);
  rux_upipe_close(pipe);
  for (i = 0; i < 3; i++) {
    pause = 5;
    rux_co_wait_timeout(&pause); /* the loop's timers: tree and clock */
  }
  slept = 1;
  rux_process_terminate(co->process);
  return 0;
}

static void start(void *arg) {
  (void)arg;
  rux_co_create(NULL, sleeper, NULL);
}

int main(void) {
  rux_process *p;
  rux_config *cfg;
  char *text;
  if (rux_process_alloc(&p) != 0) return 1;
  if (rux_process_start(p, "own-names") != 0) return 2;
  rux_call_in_job(p, start, NULL);
  if (rux_process_wait(p) != 0) return 3;
  rux_process_free(p);
  if (!slept) return 4;
  /* A configuration is a red-black tree. */
  cfg = rux_create_config();
  rux_config_setstr(cfg, "b", "2");
  rux_config_setstr(cfg, "a", "1");
  rux_config_unset(cfg, "b");
  text = rux_write_config_mem(cfg);
  if (strcmp(text, "a=1\n") != 0) return 5;
  __rux_free(text);
  rux_free_config(cfg);
  /* A pipe holds a buffer queue. */
  printf("ok\n");
  return 0;
}
