// fs.cpp - character devices, classes and device nodes, misc devices, proc
// entries, user copies and mappings: the module's file operations reached
// through the board's seam.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <list>

#undef min
#undef max

using namespace kstandin;
using namespace kstandin::impl;

// ------------------------------------------------------------------ user memory

namespace {

// Falls back to a pipe when process_vm_readv/writev are not allowed here:
// the kernel side of a pipe write or read faults on a bad user address too.
size_t pipe_copy(void *to, const void *from, size_t n)
{
    // Each thread has its own pipe, so copies running at the same time cannot mix their bytes. It
    // is opened on first use and kept for the thread's later copies.
    static thread_local int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return 0;
    size_t done = 0;
    while (done < n) {
        // The pipe does not block and is emptied after each write, so a chunk must fit in it
        // whole. A copy of 10000 bytes goes as 4096, 4096 and 1808.
        size_t chunk = std::min<size_t>(n - done, 4096);
        ssize_t w = write(fds[1], (const char *)from + done, chunk);
        // A bad source address makes write() fail instead of raising a signal; the bytes already
        // delivered still count.
        if (w <= 0)
            break;
        ssize_t r = read(fds[0], (char *)to + done, (size_t)w);
        // A short read means the destination faulted. What is left must be drained, or the next
        // copy on this thread would start with these stale bytes.
        if (r != w) {
            char sink[4096];
            while (read(fds[0], sink, sizeof sink) > 0) {
            }
            if (r > 0)
                done += (size_t)r;
            break;
        }
        done += (size_t)w;
    }
    return done;
}

// Bytes copied from `from` to `to`, stopping at the first fault.  One of
// the two is a user address (remote), the other the kernel's (local).
size_t user_copy(void *to, const void *from, size_t n, bool to_user)
{
    if (n == 0)
        return 0;
    // Shared by all threads and never set back: once the system call has been refused, later
    // copies go straight to the pipe.
    static std::atomic<int> use_pipe{0};
    if (!use_pipe.load()) {
        struct iovec local, remote;
        if (to_user) {
            local = {const_cast<void *>(from), n};
            remote = {to, n};
        } else {
            local = {to, n};
            remote = {const_cast<void *>(from), n};
        }
        // The process names itself as the remote side. The remote address is then checked by the
        // kernel, and a bad one comes back as an error instead of a SIGSEGV here.
        ssize_t r = to_user ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                            : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        // The count may be below n when the range is only partly reachable; callers compare it
        // with n to notice a fault.
        if (r >= 0)
            return (size_t)r;
        if (errno == EFAULT)
            return 0;
        // These two errors say that the call itself is unavailable, not that the address is bad,
        // so the same copy is tried again through the pipe below. Other errors count as nothing
        // copied.
        if (errno == ENOSYS || errno == EPERM)
            use_pipe.store(1);
        else
            return 0;
    }
    return pipe_copy(to, from, n);
}

}  // namespace

// Returns the number of bytes not copied, so 0 is success: with n = 100 and a fault after 60 bytes
// the result is 40.
extern "C" unsigned long kstandin_copy_to_user(void __user *to, const void *from, unsigned long n, const char *file,
                                               int line)
{
    kstandin_might_sleep(file, line);
    return n - user_copy(to, from, n, true);
}

extern "C" unsigned long kstandin_copy_from_user(void *to, const void __user *from, unsigned long n,
                                                 const char *file, int line)
{
    kstandin_might_sleep(file, line);
    size_t done = user_copy(to, from, n, false);
    // The tail that could not be read is zeroed, so a caller that ignores the result does not work
    // on old contents of its buffer. With n = 16 and 10 bytes copied, the last 6 become zero and 6
    // is returned.
    if (done < n)
        memset((char *)to + done, 0, n - done);
    return n - done;
}

extern "C" int kstandin_access_ok(const void __user *addr, unsigned long size)
{
    // Only arithmetic, no memory is touched: the first test rejects a range that wraps past the
    // top of the address space, the second one that ends above the limit. A range that passes can
    // still fault when copied.
    uintptr_t a = (uintptr_t)addr;
    return a + size >= a && a + size <= 0x800000000000ull;
}

namespace kstandin {
// True only if all n bytes were read. Unlike kstandin_copy_from_user it does not zero the tail, so
// after false the contents of out must not be used.
bool read_user(const void *addr, void *out, size_t n) { return user_copy(out, addr, n, false) == n; }
}  // namespace kstandin

// ------------------------------------------------------------------ registries

namespace {

// One openable range of device numbers. The fops pointer is borrowed from the module, so it has to
// stay valid while the entry is listed.
struct CdevEntry {
    __kernel_dev_t dev;
    unsigned count;
    const struct file_operations *fops;
    std::string name;
    // Tells the two ways of registering apart on removal: unregister_chrdev takes only entries
    // with this set, cdev_del only entries without it.
    bool from_register_chrdev;
};

// Both strings are empty for a device created with number 0, which has no node; drop_node then has
// nothing to unpublish.
struct DevNode {
    struct device *dev;
    std::string path, sys;
};

struct ProcEntry {
    struct proc_dir_entry *pde;
    std::string path;
};

// All registries share one lock. The mutex is not recursive, so a function holding it must not
// call another that takes it, and the module's handlers are called only after it has been
// released.
struct Fs {
    std::mutex mu;
    std::list<CdevEntry> cdevs;                      // open lookup
    // Reserved number ranges: first number, then count and name. A reservation only keeps others
    // away; a number can be opened only once cdevs covers it.
    std::list<std::pair<__kernel_dev_t, std::pair<unsigned, std::string>>> regions;
    std::list<struct kstandin_class *> classes;
    std::list<DevNode> devices;
    std::list<struct miscdevice *> miscs;
    std::map<std::string, ProcEntry> procs;
    // Keyed by major number.
    std::map<unsigned, RequestDecoder> decoders;
};

// Built on first use and never deleted, so it can still be reached while static objects are being
// destroyed.
Fs &fs()
{
    static Fs *f = new Fs;
    return *f;
}

// Ranges are half open, so neighbours do not collide: 100 with count 4 ends before 104. Start 103
// would overlap, as 103 < 104.
bool overlaps(__kernel_dev_t a, unsigned na, __kernel_dev_t b, unsigned nb) { return a < b + nb && b < a + na; }

// The first entry covering the number wins, in order of registration. The lock is released on
// return; the caller gets the bare pointer.
const struct file_operations *lookup_fops(__kernel_dev_t devt)
{
    std::lock_guard<std::mutex> g(fs().mu);
    for (auto &c : fs().cdevs)
        if (devt >= c.dev && devt < c.dev + c.count)
            return c.fops;
    return nullptr;
}

// ------------------------------------------------------------------ the open file

struct Vma {
    struct vm_area_struct vma;
    // Page-aligned length of the whole reservation, which is what KFile::munmap gives back.
    size_t len;
};

// One open descriptor on a module's file_operations. The inode and file are members whose
// addresses the module sees from open to release, and file_ points at inode_, so the object must
// stay where it was built.
class KFile : public board::sim::Device {
public:
    KFile(__kernel_dev_t devt, const struct file_operations *fops, int flags)
    {
        inode_.i_rdev = devt;
        file_.f_op = fops;
        file_.f_flags = (unsigned)flags;
        // O_RDONLY is zero and cannot be tested as a bit, so the access mode is masked out and
        // compared. O_RDWR yields both FMODE_READ and FMODE_WRITE.
        int acc = flags & O_ACCMODE;
        file_.f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) |
                       (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
        file_.f_inode = &inode_;
    }
    ~KFile() override
    {
        // release is owed only for an open that succeeded. The module reference goes last because
        // release is still the module's code.
        if (opened_ && file_.f_op->release)
            file_.f_op->release(&inode_, &file_);
        if (opened_)
            module_put(file_.f_op->owner);
    }
    int open()
    {
        // The reference is taken before any module code runs. A failed open gives it back here and
        // leaves opened_ false, so the destructor does not give it back twice. A missing open
        // handler counts as success.
        try_module_get(file_.f_op->owner);
        int r = file_.f_op->open ? file_.f_op->open(&inode_, &file_) : 0;
        if (r < 0) {
            module_put(file_.f_op->owner);
            return r;
        }
        opened_ = true;
        return 0;
    }
    ssize_t read(void *buf, size_t n) override
    {
        if (!file_.f_op->read)
            return -EINVAL;
        // The caller's buffer is passed on untouched, and the handler is expected to treat it as a
        // user address. Reads and writes share f_pos, which moves only if the handler moves it.
        return file_.f_op->read(&file_, (char *)buf, n, &file_.f_pos);
    }
    ssize_t write(const void *buf, size_t n) override
    {
        if (!file_.f_op->write)
            return -EINVAL;
        return file_.f_op->write(&file_, (const char *)buf, n, &file_.f_pos);
    }
    int ioctl(unsigned long request, void *arg) override
    {
        if (!file_.f_op->unlocked_ioctl)
            return -ENOTTY;
        // The request is cut to 32 bits and the argument travels as a plain integer, as the
        // handler's signature wants.
        long r = file_.f_op->unlocked_ioctl(&file_, (unsigned int)request, (unsigned long)arg);
        // ENOIOCTLCMD is internal to the kernel, so the caller gets ENOTTY, the same answer as
        // from a device without ioctl.
        return r == -ENOIOCTLCMD ? -ENOTTY : (int)r;
    }
    void *mmap(size_t length, int prot, int flags, off_t offset, int *err) override;
    int munmap(void *addr, size_t length) override;
    short poll(short events) override
    {
        // Without a poll handler the device counts as ready for both reading and writing, so a
        // waiter does not block.
        if (!file_.f_op->poll)
            return events & (POLLIN | POLLOUT);
        return (short)(file_.f_op->poll(&file_, nullptr) & (unsigned)events);
    }
    std::string request_name(unsigned long request) override
    {
        // The board gets an empty string when the major has no decoder or the decoder has no name
        // function.
        RequestDecoder d = decoder();
        return d.name ? d.name(request) : std::string();
    }
    std::string describe_arg(unsigned long request, const void *arg) override
    {
        RequestDecoder d = decoder();
        return d.describe ? d.describe(request, arg) : std::string();
    }

private:
    // Returns a copy made under the lock, so that the decoder's functions run without it.
    RequestDecoder decoder()
    {
        std::lock_guard<std::mutex> g(fs().mu);
        auto it = fs().decoders.find(MAJOR(inode_.i_rdev));
        return it == fs().decoders.end() ? RequestDecoder() : it->second;
    }
    struct inode inode_ {};
    struct file file_ {};
    bool opened_ = false;
    // Live mappings by start address. The area is held through a pointer, so it keeps its address
    // when moved in here, and a vma pointer the module kept from its mmap handler stays good until
    // munmap.
    std::map<void *, std::unique_ptr<Vma>> vmas_;
};

thread_local struct vm_area_struct *t_mapping_vma = nullptr;

// The kernel's part of mmap: reserve an address range, describe it in a vma, and let the module's
// handler fill it, for example with remap_pfn_range. Errors go to *err as positive numbers.
void *KFile::mmap(size_t length, int prot, int flags, off_t offset, int *err)
{
    if (!file_.f_op->mmap) {
        *err = ENODEV;
        return nullptr;
    }
    // The offset must be a whole number of pages because the vma carries it in pages; the shift
    // below would silently drop a remainder.
    if (length == 0 || (offset & (off_t)(PAGE_SIZE - 1)) || offset < 0) {
        *err = EINVAL;
        return nullptr;
    }
    size_t len = PAGE_ALIGN(length);
    // This only claims addresses. With PROT_NONE, a page the handler does not map faults when
    // touched.
    void *addr = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (addr == MAP_FAILED) {
        *err = ENOMEM;
        return nullptr;
    }
    auto v = std::make_unique<Vma>();
    v->len = len;
    struct vm_area_struct &vma = v->vma;
    vma.vm_start = (unsigned long)addr;
    vma.vm_end = vma.vm_start + len;
    vma.vm_pgoff = (unsigned long)offset >> PAGE_SHIFT;
    vma.vm_flags = VM_MAYREAD | VM_MAYWRITE | ((prot & PROT_READ) ? VM_READ : 0) |
                   ((prot & PROT_WRITE) ? VM_WRITE : 0) | ((prot & PROT_EXEC) ? VM_EXEC : 0) |
                   ((flags & MAP_SHARED) ? VM_SHARED | VM_MAYSHARE : 0);
    // The same access rights in the form remap_pfn_range takes; it turns them back into PROT_
    // bits.
    vma.vm_page_prot = ((prot & PROT_READ) ? PAGE_PROT_READ : 0) | ((prot & PROT_WRITE) ? PAGE_PROT_WRITE : 0);
    vma.vm_file = &file_;
    t_mapping_vma = &vma;
    int r = file_.f_op->mmap(&file_, &vma);
    t_mapping_vma = nullptr;
    // Unmapping the range also removes whatever the handler had already placed in it before it
    // failed.
    if (r < 0) {
        ::munmap(addr, len);
        *err = -r;
        return nullptr;
    }
    // vm_ops is looked at only now because the mmap handler is what sets it.
    if (vma.vm_ops && vma.vm_ops->open)
        vma.vm_ops->open(&vma);
    vmas_[addr] = std::move(v);
    return addr;
}

int KFile::munmap(void *addr, size_t length)
{
    auto it = vmas_.find(addr);
    // An address this file did not map is passed to the system's munmap with the caller's length.
    if (it == vmas_.end())
        return ::munmap(addr, length) == 0 ? 0 : -errno;
    struct vm_area_struct &vma = it->second->vma;
    // close runs while the pages are still mapped and the vma still exists. After that the full
    // reserved length goes, whatever length was passed.
    if (vma.vm_ops && vma.vm_ops->close)
        vma.vm_ops->close(&vma);
    ::munmap(addr, it->second->len);
    vmas_.erase(it);
    return 0;
}

// The node remembers the number, not the operations. Each open looks them up afresh, so a node
// whose driver has unregistered gives ENXIO.
board::sim::OpenFn opener_for(__kernel_dev_t devt)
{
    return [devt](int flags, int *err) -> std::unique_ptr<board::sim::Device> {
        const struct file_operations *fops = lookup_fops(devt);
        if (!fops) {
            *err = ENXIO;
            return nullptr;
        }
        auto f = std::make_unique<KFile>(devt, fops, flags);
        int r = f->open();
        // f is destroyed on this path, but opened_ is still false, so release is not called.
        if (r < 0) {
            *err = -r;
            return nullptr;
        }
        return f;
    };
}

}  // namespace

// ------------------------------------------------------------------ mappings

extern "C" int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                               unsigned long size, pgprot_t prot)
{
    if (kstandin_should_fail("remap_pfn_range", nullptr))
        return -EAGAIN;
    // addr must be page aligned and the size, rounded up to pages, must stay inside the vma.
    // Otherwise the fixed mapping below would overwrite memory that belongs to someone else.
    if (!vma || (addr & ~PAGE_MASK) || size == 0 || addr < vma->vm_start || addr + PAGE_ALIGN(size) > vma->vm_end ||
        addr + size < addr)
        return -EINVAL;
    unsigned long long phys = (unsigned long long)pfn << PAGE_SHIFT;
    size = PAGE_ALIGN(size);
    // The whole range must lie in the board's physical window, since its distance from
    // SOC_PHYS_BASE becomes the file offset below.
    if (phys < SOC_PHYS_BASE || phys + size > (unsigned long long)SOC_PHYS_BASE + SOC_PHYS_SIZE) {
        printk(KERN_ERR "remap_pfn_range: 0x%llx+0x%lx is not memory of this board\n", phys, size);
        return -EINVAL;
    }
    int p = ((prot & PAGE_PROT_READ) ? PROT_READ : 0) | ((prot & PAGE_PROT_WRITE) ? PROT_WRITE : 0);
    // MAP_FIXED replaces the reserved pages in place, so the address the vma already holds stays
    // right. MAP_SHARED makes stores reach the memory behind soc_phys_fd instead of a private
    // copy.
    void *r = ::mmap((void *)addr, size, p, MAP_SHARED | MAP_FIXED, soc_phys_fd(), (off_t)(phys - SOC_PHYS_BASE));
    if (r == MAP_FAILED)
        return -ENOMEM;
    vma->vm_flags |= VM_IO | VM_RESERVED | VM_DONTEXPAND;
    return 0;
}

extern "C" void __iomem *ioremap(phys_addr_t phys, unsigned long size)
{
    if (kstandin_should_fail("ioremap", nullptr))
        return nullptr;
    // No mapping is created here; the result is the board's own address for that physical range,
    // or null if it has none.
    void *v = soc_phys_to_virt(phys, size);
    if (!v)
        printk(KERN_ERR "ioremap: 0x%08x+0x%lx is not memory of this board\n", phys, size);
    return v;
}

// Caching makes no difference here: these variants give the same address as ioremap.
extern "C" void __iomem *ioremap_nocache(phys_addr_t phys, unsigned long size) { return ioremap(phys, size); }
extern "C" void __iomem *ioremap_wc(phys_addr_t phys, unsigned long size) { return ioremap(phys, size); }
// Nothing to undo, as ioremap records nothing in this file.
extern "C" void iounmap(volatile void __iomem *) {}

// ------------------------------------------------------------------ character devices

extern "C" int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    if (kstandin_should_fail("register_chrdev", name))
        return -EBUSY;
    std::lock_guard<std::mutex> g(fs().mu);
    // A major is busy as soon as any reservation touches its first 256 minors, even a single one.
    auto busy = [&](unsigned m) {
        for (auto &r : fs().regions)
            if (overlaps(r.first, r.second.first, MKDEV(m, 0), 256))
                return true;
        return false;
    };
    unsigned m = major;
    // Major 0 asks for a free one, searched from 254 downwards; reaching 0 means that none was
    // left.
    if (m == 0) {
        for (m = 254; m > 0 && busy(m); m--) {
        }
        if (m == 0)
            return -EBUSY;
    } else if (m >= 4096 || busy(m)) {
        return -EBUSY;
    }
    // Both lists are filled under the same lock: the region blocks other drivers, the cdev entry
    // makes all 256 minors openable at once.
    fs().regions.push_back({MKDEV(m, 0), {256, name ? name : ""}});
    fs().cdevs.push_back({MKDEV(m, 0), 256, fops, name ? name : "", true});
    // Only a caller that passed 0 gets the major back. With 254 taken, major 0 returns 253, while
    // a free major 240 returns 0.
    return major == 0 ? (int)m : 0;
}

extern "C" void unregister_chrdev(unsigned int major, const char *name)
{
    std::lock_guard<std::mutex> g(fs().mu);
    auto &r = fs().regions;
    for (auto it = r.begin(); it != r.end(); ++it)
        if (it->first == MKDEV(major, 0) && it->second.first == 256 && it->second.second == (name ? name : "")) {
            r.erase(it);
            break;
        }
    auto &c = fs().cdevs;
    // The flag keeps an entry made by cdev_add at the same number in place.
    for (auto it = c.begin(); it != c.end(); ++it)
        if (it->from_register_chrdev && it->dev == MKDEV(major, 0)) {
            c.erase(it);
            break;
        }
}

extern "C" int register_chrdev_region(__kernel_dev_t from, unsigned count, const char *name)
{
    if (kstandin_should_fail("register_chrdev", name))
        return -EBUSY;
    std::lock_guard<std::mutex> g(fs().mu);
    // Any overlap refuses the whole range; nothing is reserved in part. Opening still needs a
    // cdev_add after this.
    for (auto &r : fs().regions)
        if (overlaps(r.first, r.second.first, from, count))
            return -EBUSY;
    fs().regions.push_back({from, {count, name ? name : ""}});
    return 0;
}

extern "C" int alloc_chrdev_region(__kernel_dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    // Each major is tried through register_chrdev_region, which locks for itself, so no lock is
    // held here. Drivers can share a major if their minors differ: with 254:0 to 254:3 taken,
    // baseminor 4 still gets 254. *dev is written only on success.
    for (unsigned m = 254; m > 0; m--)
        if (register_chrdev_region(MKDEV(m, baseminor), count, name) == 0) {
            *dev = MKDEV(m, baseminor);
            return 0;
        }
    return -EBUSY;
}

extern "C" void unregister_chrdev_region(__kernel_dev_t from, unsigned count)
{
    std::lock_guard<std::mutex> g(fs().mu);
    auto &r = fs().regions;
    // Start and count must match the reservation exactly. A part of a range is not released, and
    // no match is silently ignored.
    for (auto it = r.begin(); it != r.end(); ++it)
        if (it->first == from && it->second.first == count) {
            r.erase(it);
            return;
        }
}

extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    // Everything is cleared, so other fields of the cdev have to be set after this call.
    memset(cdev, 0, sizeof *cdev);
    cdev->ops = fops;
}

extern "C" int cdev_add(struct cdev *cdev, __kernel_dev_t dev, unsigned count)
{
    cdev->dev = dev;
    cdev->count = count;
    std::lock_guard<std::mutex> g(fs().mu);
    // Number, count and ops are copied. cdev_del finds the entry by dev and ops, so neither may be
    // changed in the cdev in between.
    fs().cdevs.push_back({dev, count, cdev->ops, "cdev", false});
    return 0;
}

extern "C" void cdev_del(struct cdev *cdev)
{
    std::lock_guard<std::mutex> g(fs().mu);
    auto &c = fs().cdevs;
    // Only new opens are affected; a KFile already open keeps its own pointer to the operations.
    for (auto it = c.begin(); it != c.end(); ++it)
        if (!it->from_register_chrdev && it->dev == cdev->dev && it->fops == cdev->ops) {
            c.erase(it);
            return;
        }
}

extern "C" int nonseekable_open(struct inode *, struct file *) { return 0; }
extern "C" loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

// ------------------------------------------------------------------ classes and nodes

extern "C" struct kstandin_class *__class_create(struct module *owner, const char *name)
{
    if (kstandin_should_fail("class_create", name))
        return (struct kstandin_class *)ERR_PTR(-ENOMEM);
    std::lock_guard<std::mutex> g(fs().mu);
    // Names are unique. Failures are error pointers, not null, so callers have to test with
    // IS_ERR.
    for (auto *c : fs().classes)
        if (strcmp(c->name, name) == 0)
            return (struct kstandin_class *)ERR_PTR(-EEXIST);
    auto *c = new struct kstandin_class;
    // The class owns a copy of the name, which class_destroy releases with free().
    c->name = strdup(name);
    c->owner = owner;
    fs().classes.push_back(c);
    return c;
}

extern "C" void class_destroy(struct kstandin_class *cls)
{
    // An error pointer from a failed __class_create may be passed in and is ignored, which keeps
    // clean-up paths simple.
    if (IS_ERR_OR_NULL(cls))
        return;
    std::lock_guard<std::mutex> g(fs().mu);
    for (auto &d : fs().devices)
        if (d.dev->cls == cls)
            printk(KERN_WARNING "class_destroy: class %s still has device %s\n", cls->name, d.dev->name);
    fs().classes.remove(cls);
    free((void *)cls->name);
    delete cls;
}

namespace {

// Common to class devices and misc devices; the latter pass no class and so get only the /dev
// node. Takes the lock itself, so callers must have released it.
struct device *make_node(struct kstandin_class *cls, struct device *parent, __kernel_dev_t devt, void *drvdata,
                         const std::string &name)
{
    std::string path = "/dev/" + name;
    std::string sys = cls ? "/sys/class/" + std::string(cls->name) + "/" + name + "/dev" : "";
    {
        std::lock_guard<std::mutex> g(fs().mu);
        // The lock is held from this check until the nodes are added, so two callers cannot both
        // claim one path.
        for (auto &d : fs().devices)
            if (d.path == path)
                return (struct device *)ERR_PTR(-EEXIST);
        auto *dev = new struct device;
        memset(dev, 0, sizeof *dev);
        dev->cls = cls;
        dev->parent = parent;
        dev->devt = devt;
        dev->driver_data = drvdata;
        snprintf(dev->name, sizeof dev->name, "%s", name.c_str());
        // Number 0 means a device without nodes. It is listed with empty paths, so it blocks no
        // name in the check above.
        fs().devices.push_back({dev, devt ? path : std::string(), devt ? sys : std::string()});
        if (!devt)
            return dev;
        board::sim::add_node(path, opener_for(devt));
        char num[32];
        snprintf(num, sizeof num, "%u:%u\n", MAJOR(devt), MINOR(devt));
        std::string text = num;
        // Reading the class's dev entry gives the number as text, such as "240:0" and a newline.
        // The text is captured by value and does not depend on the device structure.
        if (!sys.empty())
            board::sim::add_live_node(sys, {[text] { return text; }, nullptr});
        return dev;
    }
}

// The entry is copied and unlinked under the lock, then the nodes are removed without it. A device
// no longer listed is left alone, so it is not freed a second time.
void drop_node(struct device *dev)
{
    DevNode n{};
    {
        std::lock_guard<std::mutex> g(fs().mu);
        auto &l = fs().devices;
        for (auto it = l.begin(); it != l.end(); ++it)
            if (it->dev == dev) {
                n = *it;
                l.erase(it);
                break;
            }
    }
    if (!n.dev)
        return;
    if (!n.path.empty())
        board::sim::remove_node(n.path);
    if (!n.sys.empty())
        board::sim::remove_live_node(n.sys);
    // Freed last, once neither the list nor a node refers to it.
    delete n.dev;
}

}  // namespace

extern "C" struct device *device_create(struct kstandin_class *cls, struct device *parent, __kernel_dev_t devt, void *drvdata,
                                        const char *fmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    // The formatted name is cut to 63 characters.
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    if (kstandin_should_fail("device_create", name))
        return (struct device *)ERR_PTR(-ENOMEM);
    if (IS_ERR_OR_NULL(cls))
        return (struct device *)ERR_PTR(-EINVAL);
    return make_node(cls, parent, devt, drvdata, name);
}

extern "C" void device_destroy(struct kstandin_class *cls, __kernel_dev_t devt)
{
    // The search ends before drop_node is called, because drop_node takes the same lock.
    struct device *found = nullptr;
    {
        std::lock_guard<std::mutex> g(fs().mu);
        for (auto &d : fs().devices)
            if (d.dev->cls == cls && d.dev->devt == devt)
                found = d.dev;
    }
    if (found)
        drop_node(found);
}

// ------------------------------------------------------------------ misc devices

extern "C" int misc_register(struct miscdevice *misc)
{
    if (kstandin_should_fail("misc_register", misc->name))
        return -EBUSY;
    int minor = misc->minor;
    {
        std::lock_guard<std::mutex> g(fs().mu);
        auto used = [&](int m) {
            for (auto *o : fs().miscs)
                if (o->minor == m)
                    return true;
            return false;
        };
        // Registering the same structure twice is refused, whatever minor it asks for.
        for (auto *o : fs().miscs)
            if (o == misc)
                return -EBUSY;
        // A dynamic minor is the highest free one from 63 down to 0: the first caller gets 63, the
        // next 62.
        if (minor == MISC_DYNAMIC_MINOR) {
            for (minor = 63; minor >= 0 && used(minor); minor--) {
            }
            if (minor < 0)
                return -EBUSY;
        } else if (used(minor)) {
            return -EBUSY;
        }
        // The chosen minor is written back for the driver to see; misc_deregister also needs it to
        // find the cdev entry.
        misc->minor = minor;
        fs().miscs.push_back(misc);
        // The operations are listed before the node appears, so an open through the new node finds
        // them.
        fs().cdevs.push_back({MKDEV(MISC_MAJOR, minor), 1, misc->fops, misc->name, false});
    }
    struct device *dev = make_node(nullptr, misc->parent, MKDEV(MISC_MAJOR, minor), misc, misc->name);
    // The name was already in use as a node, so both list entries made above are taken back.
    if (IS_ERR(dev)) {
        std::lock_guard<std::mutex> g(fs().mu);
        fs().miscs.remove(misc);
        fs().cdevs.remove_if([&](const CdevEntry &c) { return c.dev == MKDEV(MISC_MAJOR, minor) && c.fops == misc->fops; });
        return (int)PTR_ERR(dev);
    }
    misc->this_device = dev;
    return 0;
}

extern "C" int misc_deregister(struct miscdevice *misc)
{
    {
        std::lock_guard<std::mutex> g(fs().mu);
        bool found = false;
        for (auto *o : fs().miscs)
            found |= o == misc;
        // Checked first, so that a structure that is not registered is not touched.
        if (!found)
            return -EINVAL;
        fs().miscs.remove(misc);
        // The number stops being openable before its node is removed.
        fs().cdevs.remove_if(
            [&](const CdevEntry &c) { return c.dev == MKDEV(MISC_MAJOR, misc->minor) && c.fops == misc->fops; });
    }
    if (misc->this_device)
        drop_node(misc->this_device);
    misc->this_device = nullptr;
    return 0;
}

// ------------------------------------------------------------------ proc entries

namespace {

// The text of a proc entry, read as this kernel reads read_proc entries.
ssize_t proc_text(struct proc_dir_entry *pde, std::string *out)
{
    if (!pde->read_proc)
        return -EIO;
    std::vector<char> page(PAGE_SIZE);
    off_t off = 0;
    out->clear();
    // Limits the number of calls, so a handler that never reports the end cannot loop for ever.
    for (int guard = 0; guard < 1024; guard++) {
        int eof = 0;
        char *start = nullptr;
        int n = pde->read_proc(page.data(), &start, off, (int)PAGE_SIZE, &eof, pde->data);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        if (!start) {
            // The whole text is in the page; off is a position in it.
            if (n <= off)
                break;
            // Such a handler may write its full text on each call. If it returns 100 at offset 0,
            // 100 bytes are taken; if it returns 100 again at offset 100, the test above ends the
            // loop.
            out->append(page.data() + off, (size_t)(n - off));
            off = n;
        } else if (start < page.data()) {
            // A start below the buffer's address is not a pointer but a step for the offset. With
            // start = 1 and n = 20, 20 bytes are taken and the offset moves by 1.
            out->append(page.data(), (size_t)n);
            off += (off_t)(uintptr_t)start;
        } else {
            // A start inside the page marks where this call's n bytes begin.
            out->append(start, (size_t)n);
            off += n;
        }
        if (eof)
            break;
    }
    return (ssize_t)out->size();
}

// One open text entry. The handler's output is collected at the first read and kept, so later
// reads are slices of the same text even if the module's state changes meanwhile.
class ProcFile : public board::sim::Device {
public:
    ProcFile(struct proc_dir_entry *pde) : pde_(pde) {}
    ssize_t read(void *buf, size_t n) override
    {
        if (!loaded_) {
            ssize_t r = proc_text(pde_, &text_);
            // loaded_ stays false after an error, so the next read asks the handler again.
            if (r < 0)
                return r;
            loaded_ = true;
        }
        // For a text of 10 bytes, reads of 4 return 4, 4, 2 and then 0 for the end.
        size_t left = text_.size() - std::min(pos_, text_.size());
        size_t k = std::min(left, n);
        // buf is the caller's address, so a bad one must end in EFAULT and not in a crash. pos_
        // then stays put and no text is lost.
        if (k && kstandin_copy_to_user(buf, text_.data() + pos_, k, "proc read", 0))
            return -EFAULT;
        pos_ += k;
        return (ssize_t)k;
    }
    ssize_t write(const void *buf, size_t n) override
    {
        if (!pde_->write_proc)
            return -EIO;
        // A zeroed file that lives only for this call; the handler must not keep its address.
        struct file f {};
        return pde_->write_proc(&f, (const char *)buf, n, pde_->data);
    }

private:
    struct proc_dir_entry *pde_;
    std::string text_;
    size_t pos_ = 0;
    bool loaded_ = false;
};

// The result is both the key in procs and the node's path, so removal must be given the same name
// and parent as creation. Name "b" under parent "a" gives /proc/a/b.
std::string proc_path(const char *name, struct proc_dir_entry *parent)
{
    std::string p = "/proc/";
    if (parent)
        p += std::string(parent->name) + "/";
    return p + name;
}

struct proc_dir_entry *add_proc(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                const struct file_operations *fops, void *data)
{
    std::string path = proc_path(name, parent);
    std::lock_guard<std::mutex> g(fs().mu);
    if (fs().procs.count(path)) {
        printk(KERN_WARNING "proc: %s already registered\n", path.c_str());
        return nullptr;
    }
    auto *pde = new struct proc_dir_entry;
    // read_proc and write_proc start out null, for the caller to fill in on the returned entry.
    // The functions below capture the entry itself, so handlers set later are found.
    memset(pde, 0, sizeof *pde);
    pde->name = strdup(name);
    // Only permission bits are kept, and a mode without any becomes 0444: 0100644 is stored as
    // 0644, 0 as 0444.
    pde->mode = (mode & 07777) ? (umode_t)(mode & 07777) : (umode_t)0444;
    pde->parent = parent;
    pde->proc_fops = fops;
    pde->data = data;
    fs().procs[path] = {pde, path};
    if (fops) {
        // A file_operations entry: opened like a device node.
        board::sim::add_node(path, [fops](int flags, int *err) -> std::unique_ptr<board::sim::Device> {
            // Such an entry has no device number, so its inode carries 0.
            auto f = std::make_unique<KFile>(0, fops, flags);
            int r = f->open();
            if (r < 0) {
                *err = -r;
                return nullptr;
            }
            return f;
        });
        return pde;
    }
    // A text entry: descriptors read and write with the caller's buffers;
    // the board's interpreter ("echo d > /proc/NAME", "cat") reaches the
    // same handlers.
    board::sim::add_node(path, [pde](int, int *) -> std::unique_ptr<board::sim::Device> {
        return std::make_unique<ProcFile>(pde);
    });
    board::sim::LiveNode live;
    live.read = [pde] {
        std::string t;
        proc_text(pde, &t);
        return t;
    };
    live.write = [pde](const std::string &text) -> int {
        if (!pde->write_proc)
            return -EIO;
        struct file f {};
        // The text is in this process's own memory, so a handler that fetches it with
        // kstandin_copy_from_user can read it like a user buffer.
        int r = pde->write_proc(&f, text.data(), text.size(), pde->data);
        // The handler returns the number of bytes it took, but the board expects 0 for success.
        return r < 0 ? r : 0;
    };
    board::sim::add_live_node(path, live);
    return pde;
}

}  // namespace

extern "C" struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    if (kstandin_should_fail("create_proc_entry", name))
        return nullptr;
    return add_proc(name, mode, parent, nullptr, nullptr);
}

extern "C" struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                   const struct file_operations *proc_fops, void *data)
{
    if (kstandin_should_fail("create_proc_entry", name))
        return nullptr;
    return add_proc(name, mode, parent, proc_fops, data);
}

extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    std::string path = proc_path(name, parent);
    struct proc_dir_entry *pde = nullptr;
    {
        std::lock_guard<std::mutex> g(fs().mu);
        auto it = fs().procs.find(path);
        if (it == fs().procs.end()) {
            printk(KERN_WARNING "remove_proc_entry: %s not found\n", path.c_str());
            return;
        }
        // The entry leaves the table first, then the nodes go, and only then is it freed, because
        // the nodes' functions hold the bare pointer.
        pde = it->second.pde;
        fs().procs.erase(it);
    }
    board::sim::remove_node(path);
    board::sim::remove_live_node(path);
    free((void *)pde->name);
    delete pde;
}

// ------------------------------------------------------------------ queries

namespace kstandin {

int proc_mode(const std::string &name)
{
    // Both "/proc/foo" and "foo" are accepted. An unknown entry gives -1, which is no valid mode.
    std::string path = name.rfind("/proc/", 0) == 0 ? name : "/proc/" + name;
    std::lock_guard<std::mutex> g(fs().mu);
    auto it = fs().procs.find(path);
    return it == fs().procs.end() ? -1 : it->second.pde->mode;
}

bool chrdev_registered(unsigned major, const std::string &name)
{
    std::lock_guard<std::mutex> g(fs().mu);
    // Looks at reservations only, so a cdev added without one is not seen. An empty name matches
    // any owner.
    for (auto &r : fs().regions)
        if (MAJOR(r.first) == major && (name.empty() || r.second.second == name))
            return true;
    return false;
}

std::string node_devt(const std::string &dev_path)
{
    std::lock_guard<std::mutex> g(fs().mu);
    for (auto &d : fs().devices)
        if (d.path == dev_path) {
            // No newline at the end, unlike the text of the class's dev entry. An unknown path
            // gives an empty string.
            char num[32];
            snprintf(num, sizeof num, "%u:%u", MAJOR(d.dev->devt), MINOR(d.dev->devt));
            return num;
        }
    return "";
}

void set_request_decoder(unsigned major, RequestDecoder d)
{
    std::lock_guard<std::mutex> g(fs().mu);
    // Replaces an earlier decoder for the major. Files already open use the new one from their
    // next request, since they look it up each time.
    fs().decoders[major] = std::move(d);
}

}  // namespace kstandin

namespace kstandin::impl {

// One line for each thing still registered, empty when the module has undone everything. A misc
// device that was left behind shows up twice, as a device and as a misc device. Entries in cdevs
// are not reported.
std::vector<std::string> fs_leftovers()
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(fs().mu);
    for (auto &r : fs().regions)
        out.push_back("character device region " + std::to_string(MAJOR(r.first)) + " (" + r.second.second +
                      ") registered");
    for (auto *c : fs().classes)
        out.push_back(std::string("class ") + c->name + " registered");
    for (auto &d : fs().devices)
        out.push_back(std::string("device ") + d.dev->name + " registered");
    for (auto *m : fs().miscs)
        out.push_back(std::string("misc device ") + m->name + " registered");
    for (auto &p : fs().procs)
        out.push_back("proc entry " + p.first + " registered");
    return out;
}

}  // namespace kstandin::impl
