// launcher.cpp - ProcessLauncher: commands through board_exec, no shell.
#include <map>
#include <sstream>
#include <vector>

#include "board.h"
#include "core.h"
#include "disko/disko.h"

namespace disko {

using namespace detail;

struct ProcessLauncher::Impl {
    struct Proc {
        std::vector<std::string> argv;
        pthread_t thread{};
        bool done = false;
        int status = 0;
        Impl *owner = nullptr;
    };
    Mutex m;
    Cond cv;
    std::map<int, Proc *> procs;
    int next = 1;
};

namespace {

void *run(void *arg)
{
    auto *p = static_cast<ProcessLauncher::Impl::Proc *>(arg);
    std::vector<const char *> argv;
    for (auto &a : p->argv)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int st = board_exec(argv.data());
    Lock l(p->owner->m);
    p->status = st;
    p->done = true;
    p->owner->cv.notify_all();
    return nullptr;
}

}  // namespace

ProcessLauncher::ProcessLauncher() : impl_(new Impl) {}

ProcessLauncher::~ProcessLauncher()
{
    std::vector<int> ids;
    {
        Lock l(impl_->m);
        for (auto &e : impl_->procs)
            ids.push_back(e.first);
    }
    for (int id : ids)
        wait(id);
    delete impl_;
}

int ProcessLauncher::start(const std::string &commandLine)
{
    std::stringstream ss(commandLine);
    auto *p = new Impl::Proc;
    std::string w;
    while (ss >> w)
        p->argv.push_back(w);
    if (p->argv.empty()) {
        delete p;
        return -1;
    }
    p->owner = impl_;
    Lock l(impl_->m);
    int id = impl_->next++;
    if (!start_thread(&p->thread, "disko-launch", run, p)) {
        delete p;
        return -1;
    }
    impl_->procs[id] = p;
    return id;
}

int ProcessLauncher::wait(int id)
{
    Lock l(impl_->m);
    auto it = impl_->procs.find(id);
    if (it == impl_->procs.end())
        return -1;
    Impl::Proc *p = it->second;
    while (!p->done)
        impl_->cv.wait_ms(l, 1000);
    impl_->procs.erase(it);
    l.unlock();
    pthread_join(p->thread, nullptr);
    int st = p->status;
    delete p;
    return st;
}

bool ProcessLauncher::isRunning(int id)
{
    Lock l(impl_->m);
    auto it = impl_->procs.find(id);
    return it != impl_->procs.end() && !it->second->done;
}

}  // namespace disko
