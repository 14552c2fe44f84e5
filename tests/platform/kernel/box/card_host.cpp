// The simulated card of the kernel step's card boot (box/card-boot.sh):
// runs on the build host beside QEMU, whose guest RAM is the shared file
// FILE, and plays the card's firmware over the window at 0xD0000 of that RAM
// (the guest makes the range RAM with the chipset's PAM register).
//
//   lumenio-kernel-card-host FILE STOP_FILE
//
// The BIOS clears the range at boot, so the card starts only when the guest
// has made the range RAM and written "GO" at 0xD0800, just past the window:
// the card is then reset into the window and the two bytes cleared, which
// tells the guest the card is there. From then on it polls the window: a
// byte the guest changed is a write to the card
// (Card::write); a byte the card then changed is written back. The card's
// reads are not seen, so it answers an identification request at the
// request's write. It stops when STOP_FILE exists and prints what the card
// received: "card: commands ...", "card: answers N", "card: levels ...".
// Polling races the guest (see card-boot.sh for how far that holds).
#include <lumenio/sim/card.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using lumenio::sim::Card;

constexpr std::size_t kWindowAt = 0xD0000;

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s FILE STOP_FILE\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 ||
        static_cast<std::size_t>(st.st_size) < kWindowAt + Card::kWindowSize) {
        (void)std::fprintf(stderr, "%s: cannot use %s\n", argv[0], argv[1]);
        return 1;
    }
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        (void)std::fprintf(stderr, "%s: cannot map %s\n", argv[0], argv[1]);
        return 1;
    }
    volatile std::uint8_t* window = static_cast<volatile std::uint8_t*>(mapped) + kWindowAt;
    volatile std::uint8_t* go = window + Card::kWindowSize;
    while (!(go[0] == 'G' && go[1] == 'O')) {
        if (::access(argv[2], F_OK) == 0) {
            std::printf("card: the guest never started the card\n");
            return 1;
        }
        ::usleep(1000);
    }
    lumenio::sim::CardBehaviour behaviour;
    behaviour.input.levels = {11, 22, 33, 44, 55, 66, 77, 88};
    Card card(behaviour, lumenio::sim::Sync::Unlocked);
    std::array<std::uint8_t, Card::kWindowSize> shadow{};
    for (std::uint32_t i = 0; i < Card::kWindowSize; ++i) {
        shadow[i] = card.peek(i);
        window[i] = shadow[i];
    }
    go[0] = 0;
    go[1] = 0;
    std::printf("card: started\n");
    for (std::uint64_t round = 0;; ++round) {
        if ((round & 0x3FFFU) == 0 && ::access(argv[2], F_OK) == 0) {
            break;
        }
        bool wrote = false;
        for (std::uint32_t i = 0; i < Card::kWindowSize; ++i) {
            const std::uint8_t now = window[i];
            if (now != shadow[i]) {
                shadow[i] = now;
                card.write(i, now);
                wrote = true;
            }
        }
        if (!wrote) {
            continue;
        }
        for (std::uint32_t i = 0; i < Card::kWindowSize; ++i) {
            const std::uint8_t mine = card.peek(i);
            if (mine != shadow[i]) {
                shadow[i] = mine;
                window[i] = mine;
            }
        }
    }
    std::printf("card: commands");
    for (const std::uint8_t c : card.commandsWritten()) {
        std::printf(" %u", c);
    }
    std::printf("\ncard: answers %llu\ncard: levels",
                static_cast<unsigned long long>(card.answers()));
    const Card::Buffer levels = card.levels200();
    for (std::size_t i = 0; i < 8; ++i) {
        std::printf(" %u", levels[i]);
    }
    std::printf("\n");
    return 0;
}
