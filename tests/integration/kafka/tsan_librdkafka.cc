// ThreadSanitizer builds only: makes librdkafka usable under TSan.
//
// librdkafka runs its threads through the C11 thread functions of glibc
// (thrd_create, mtx_lock, cnd_wait, ...), which this compiler's TSan runtime
// does not intercept: a librdkafka thread is unknown to TSan and crashes at
// its first allocation, and its locks are invisible. Defining these functions
// in the test executable makes librdkafka's calls land here, on the pthread
// functions that TSan does intercept. glibc's thrd_t, mtx_t and cnd_t are
// pthread_t, pthread_mutex_t and pthread_cond_t.
//
// librdkafka itself is not instrumented: the reference counts that hand a
// message buffer from its threads to ours and back are invisible, so every
// read of a received key or value "races" with the library freeing it later.
// Reports with a librdkafka frame are therefore suppressed; our own code is
// still checked against itself.
#include <errno.h>
#include <pthread.h>
#include <threads.h>

#include <cstdint>

namespace {

struct Start {
  thrd_start_t func;
  void* arg;
};

void* Run(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(s.func(s.arg)));
}

int Code(int rc) {
  switch (rc) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case EBUSY:
      return thrd_busy;
    case ETIMEDOUT:
      return thrd_timedout;
    default:
      return thrd_error;
  }
}

}  // namespace

extern "C" {

const char* __tsan_default_suppressions() {
  return "race:librdkafka.so\n";
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* s = new Start{func, arg};
  int rc = pthread_create(thr, nullptr, &Run, s);
  if (rc != 0) delete s;
  return Code(rc);
}

int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  int rc = pthread_join(thr, &out);
  if (rc == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<std::intptr_t>(out));
  return Code(rc);
}

int thrd_detach(thrd_t thr) {
  return Code(pthread_detach(thr));
}

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (type & mtx_recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(m), &a);
  pthread_mutexattr_destroy(&a);
  return Code(rc);
}
int mtx_lock(mtx_t* m) {
  return Code(pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m)));
}
int mtx_trylock(mtx_t* m) {
  return Code(pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(m)));
}
int mtx_unlock(mtx_t* m) {
  return Code(pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m)));
}
void mtx_destroy(mtx_t* m) {
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(m));
}

int cnd_init(cnd_t* c) {
  return Code(pthread_cond_init(reinterpret_cast<pthread_cond_t*>(c), nullptr));
}
int cnd_signal(cnd_t* c) {
  return Code(pthread_cond_signal(reinterpret_cast<pthread_cond_t*>(c)));
}
int cnd_broadcast(cnd_t* c) {
  return Code(pthread_cond_broadcast(reinterpret_cast<pthread_cond_t*>(c)));
}
int cnd_wait(cnd_t* c, mtx_t* m) {
  return Code(pthread_cond_wait(reinterpret_cast<pthread_cond_t*>(c),
                                reinterpret_cast<pthread_mutex_t*>(m)));
}
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* t) {
  return Code(pthread_cond_timedwait(reinterpret_cast<pthread_cond_t*>(c),
                                     reinterpret_cast<pthread_mutex_t*>(m), t));
}
void cnd_destroy(cnd_t* c) {
  pthread_cond_destroy(reinterpret_cast<pthread_cond_t*>(c));
}

}  // extern "C"
