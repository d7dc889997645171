#pragma once
// Le prove girano come root, che legge e cancella tutto a dispetto dei permessi.
// Tolte al thread le capacità che scavalcano i permessi dei file, root li
// rispetta come qualunque utente (sono i suoi bit di proprietario a valere):
// così una cartella 000 è illeggibile, una 555 non si svuota e un file 444
// resta di sola lettura, con gli stessi errori che vedrebbe l'utente.
// All'uscita le capacità tornano.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace prove {

class PermessiRispettati {
  public:
    PermessiRispettati() {
        if (::syscall(SYS_capget, &_testa, _prima) != 0) throw std::runtime_error("capget");
        __user_cap_data_struct dopo[2] = {_prima[0], _prima[1]};
        dopo[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &_testa, dopo) != 0) throw std::runtime_error("capset");
    }
    ~PermessiRispettati() { ::syscall(SYS_capset, &_testa, _prima); }
    PermessiRispettati(const PermessiRispettati&) = delete;
    PermessiRispettati& operator=(const PermessiRispettati&) = delete;

  private:
    __user_cap_header_struct _testa{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct _prima[2]{};
};

}  // namespace prove
