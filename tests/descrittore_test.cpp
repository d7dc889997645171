// etichetta: unit
#include "base/descrittore.h"

#include <fcntl.h>
#include <gtest/gtest.h>

using ormeggio::Descrittore;

namespace {

bool aperto_nel_processo(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

// Chiuso una volta sola, da chi lo possiede per ultimo.
TEST(Descrittore, SiChiudeUnaVoltaConLUltimoPossessore) {
    int fd = -1;
    {
        Descrittore a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        fd = a.fd();
        ASSERT_TRUE(aperto_nel_processo(fd));
        Descrittore b(std::move(a));
        EXPECT_FALSE(a.aperto());
        EXPECT_EQ(b.fd(), fd);
        Descrittore c;
        c = std::move(b);
        EXPECT_TRUE(aperto_nel_processo(fd));
    }
    EXPECT_FALSE(aperto_nel_processo(fd));
}

TEST(Descrittore, ChiudiDiceComeEAndata) {
    Descrittore d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int fd = d.fd();
    EXPECT_EQ(d.chiudi(), 0);
    EXPECT_FALSE(aperto_nel_processo(fd));
    EXPECT_FALSE(d.aperto());
    EXPECT_EQ(d.chiudi(), 0);  // la seconda volta non chiude un descrittore altrui
}
