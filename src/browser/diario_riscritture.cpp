#include "browser/diario_riscritture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "sessions/file_json.h"

namespace ormeggio {

void (*durante_riscrittura_per_prove)() = nullptr;
void (*dopo_temporanei_per_prove)(const std::vector<std::string>&) = nullptr;

namespace {

namespace fs = std::filesystem;

std::atomic<unsigned> g_voci{0};

// L'istante di avvio del processo (campo 22 di /proc/PID/stat): con il pid
// riconosce il processo anche se il numero è stato riusato.
std::string avvio_di(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string testo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t dopo_nome = testo.rfind(')');
    if (dopo_nome == std::string::npos) return "";
    std::istringstream campi(testo.substr(dopo_nome + 2));
    std::string campo;
    for (int i = 3; i <= 22 && campi >> campo; ++i)
        if (i == 22) return campo;
    return "";
}

// Non tenuto in memoria: un processo figlio ha il suo.
std::string PROPRIETARIO() {
    return std::to_string(::getpid()) + "-" + avvio_di(::getpid());
}

bool processo_vivo(const std::string& proprietario) {
    const size_t trattino = proprietario.find('-');
    pid_t pid = 0;
    auto [fine, e] = std::from_chars(proprietario.data(), proprietario.data() + trattino, pid);
    if (e != std::errc() || pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    return avvio_di(pid) == proprietario.substr(trattino + 1);
}

struct Voce {
    std::string fase, file, copia;
    unsigned long long dispositivo = 0, inode = 0, nascita = 0;
};

// Dispositivo e inode non bastano: un file tolto e ricreato riprende spesso lo
// stesso inode. L'istante di nascita (dove il file system lo tiene) lo distingue.
unsigned long long nascita_di(const std::string& percorso) {
    struct statx sx {};
    if (::statx(AT_FDCWD, percorso.c_str(), 0, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<unsigned long long>(sx.stx_btime.tv_sec) * 1000000000ull +
           sx.stx_btime.tv_nsec;
}

// Un campo è "lunghezza\n" seguita dai byte: i nomi dei file possono contenere
// qualunque byte tranne NUL.
std::string campo(const std::string& s) {
    return std::to_string(s.size()) + "\n" + s + "\n";
}

std::optional<Voce> leggi_voce(const std::string& percorso) {
    std::ifstream f(percorso, std::ios::binary);
    if (!f) return std::nullopt;
    Voce v;
    auto leggi_campo = [&](std::string& dove) {
        size_t n = 0;
        if (!(f >> n) || f.get() != '\n' || n > (64u << 20)) return false;
        dove.resize(n);
        return static_cast<bool>(f.read(dove.data(), static_cast<std::streamsize>(n))) &&
               f.get() == '\n';
    };
    std::string numeri;
    if (!leggi_campo(v.fase) || !leggi_campo(numeri) || !leggi_campo(v.file) ||
        !leggi_campo(v.copia))
        return std::nullopt;
    if (std::sscanf(numeri.c_str(), "%llu %llu %llu", &v.dispositivo, &v.inode, &v.nascita) != 3)
        return std::nullopt;
    return v;
}

}  // namespace

std::string CARTELLA_DIARIO() {
    return CARTELLA_CONFIG() + "/riscritture-in-corso";
}

namespace {

void sincronizza_diario() {
    const int d = ::open(CARTELLA_DIARIO().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

std::string nuova_voce() {
    crea_cartella_config();
    ::mkdir(CARTELLA_DIARIO().c_str(), 0700);
    return CARTELLA_DIARIO() + "/" + PROPRIETARIO() + "-" + std::to_string(g_voci++);
}

// Senza fsync: la voce serve se il programma muore, non se muore il sistema.
void scrivi_veloce(const std::string& percorso, const std::string& testo) {
    const std::string temporaneo = percorso + ".tmp-" + std::to_string(::getpid());
    const int bandiere = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(temporaneo.c_str(), bandiere, 0600);
    // Rimasto da un'esecuzione caduta con lo stesso pid: nostro, nella cartella privata.
    if (fd < 0 && errno == EEXIST && ::unlink(temporaneo.c_str()) == 0)
        fd = ::open(temporaneo.c_str(), bandiere, 0600);
    if (fd < 0) return;
    size_t scritti = 0;
    while (scritti < testo.size()) {
        const ssize_t w = ::write(fd, testo.data() + scritti, testo.size() - scritti);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        scritti += static_cast<size_t>(w);
    }
    if (::close(fd) == 0 && scritti == testo.size() &&
        ::rename(temporaneo.c_str(), percorso.c_str()) == 0)
        return;
    ::unlink(temporaneo.c_str());
}

}  // namespace

TemporaneiNelDiario::TemporaneiNelDiario(const std::vector<std::string>& percorsi) {
    std::string elenco;
    for (const auto& p : percorsi) elenco += p + '\0';
    try {
        _percorso = nuova_voce();
    } catch (...) {
        return;
    }
    scrivi_veloce(_percorso, campo("temporanei") + campo("0 0 0") + campo("") + campo(elenco));
}

TemporaneiNelDiario::~TemporaneiNelDiario() {
    if (!_percorso.empty()) ::unlink(_percorso.c_str());
}

VoceDiario::VoceDiario(const std::string& file, const std::string& copia, dev_t dispositivo,
                       ino_t inode)
    : _percorso(nuova_voce()),
      _file(file),
      _copia(copia),
      _dispositivo(dispositivo),
      _inode(inode) {
    try {
        _scrivi("copia");
    } catch (...) {
        // Anche una voce scritta a metà strada non deve restare senza padrone.
        ::unlink(_percorso.c_str());
        sincronizza_diario();
        throw;
    }
}

void VoceDiario::copia_pronta() {
    _scrivi("riscrittura");
}

void VoceDiario::_scrivi(const char* fase) {
    scrivi_privato(_percorso,
                   campo(fase) +
                       campo(std::to_string(_dispositivo) + " " + std::to_string(_inode) + " " +
                             std::to_string(nascita_di(_file))) +
                       campo(_file) + campo(_copia));
    // Il rename della voce deve essere sul disco prima di toccare il file.
    sincronizza_diario();
}

// Tolta e sincronizzata: chi chiama toglie la copia solo dopo, così una voce che
// un'interruzione di corrente facesse ricomparire non trova mai la copia sparita
// e il file a metà, né rimette il vecchio sopra una riscrittura finita.
VoceDiario::~VoceDiario() {
    ::unlink(_percorso.c_str());
    sincronizza_diario();
}

namespace {

// Ripara una voce di un processo morto, già presa da questo; un testo se c'è da dire.
std::optional<std::string> ripara(const std::string& percorso) {
    auto v = leggi_voce(percorso);
    if (!v) return std::nullopt;
    std::optional<std::string> testo;
    if (v->fase == "temporanei") {
        // Solo i nomi che questo programma dà ai suoi temporanei.
        for (size_t da = 0, a; (a = v->copia.find('\0', da)) != std::string::npos; da = a + 1) {
            const std::string p = v->copia.substr(da, a - da);
            const size_t barra = p.rfind('/');
            if (p.compare(barra == std::string::npos ? 0 : barra + 1, 12, ".ormeggio-dl") == 0)
                ::unlink(p.c_str());
        }
    } else if (v->fase == "riscrittura" && ::access(v->copia.c_str(), F_OK) == 0) {
        struct stat st {};
        // Come la riscrittura: un collegamento locale porta al file riscritto.
        const bool stesso = ::stat(v->file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            st.st_dev == v->dispositivo && st.st_ino == v->inode &&
                            nascita_di(v->file) == v->nascita;
        int codice = 0;
        if (stesso) {
            const Descrittore a(::open(v->file.c_str(), O_WRONLY | O_CLOEXEC));
            const Descrittore da(a.aperto() ? ::open(v->copia.c_str(), O_RDONLY | O_CLOEXEC) : -1);
            codice = !a.aperto()    ? errno
                     : !da.aperto() ? errno
                                    : rimetti_contenuto(da.fd(), a.fd());
        }
        if (stesso && !codice) {
            ::unlink(v->copia.c_str());
            testo =
                t("{file}: uno scaricamento interrotto l'aveva scritto a metà; "
                  "il contenuto precedente è tornato al suo posto",
                  {{"file", utf8_valido(v->file)}});
        } else {
            testo =
                t("{file}: uno scaricamento interrotto l'aveva scritto a metà; "
                  "il contenuto precedente è in {copia}",
                  {{"file", utf8_valido(v->file)}, {"copia", utf8_valido(v->copia)}});
        }
    } else {
        // La copia non era finita: il file non era ancora stato toccato.
        ::unlink(v->copia.c_str());
    }
    ::unlink(percorso.c_str());
    return testo;
}

// Le voci dei processi morti nella cartella, ciascuna presa prima con un rename
// (due programmi avviati insieme non riparano la stessa), se `scegli` la vuole.
std::vector<std::string> ripara_morte(const std::string& cartella,
                                      const std::function<bool(const std::string&)>& scegli) {
    std::vector<std::string> testi, nomi;
    std::error_code ec;
    for (fs::directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec))
        nomi.push_back(it->path().filename().string());
    for (const auto& nome : nomi) {
        const std::string percorso = cartella + "/" + nome;
        // "<pid>-<avvio>-<n>", e i temporanei di scrittura "<voce>.tmp-<pid>-<n>".
        if (const size_t tmp = nome.find(".tmp-"); tmp != std::string::npos) {
            if (::kill(std::atoi(nome.c_str() + tmp + 5), 0) != 0 && errno == ESRCH)
                ::unlink(percorso.c_str());
            continue;
        }
        const size_t ultimo = nome.rfind('-');
        if (ultimo == std::string::npos || processo_vivo(nome.substr(0, ultimo))) continue;
        if (!scegli(percorso)) continue;
        const std::string presa = cartella + "/" + PROPRIETARIO() + "-" + std::to_string(g_voci++);
        if (::rename(percorso.c_str(), presa.c_str()) != 0) continue;
        if (auto testo = ripara(presa)) testi.push_back(std::move(*testo));
    }
    return testi;
}

}  // namespace

std::vector<std::string> ripara_riscritture_interrotte(const std::string& cartella) {
    return ripara_morte(cartella, [](const std::string&) { return true; });
}

void ripara_riscritture_interrotte_di(dev_t dispositivo, ino_t inode) {
    ripara_morte(CARTELLA_DIARIO(), [&](const std::string& percorso) {
        auto v = leggi_voce(percorso);
        return v && v->dispositivo == dispositivo && v->inode == inode;
    });
}

}  // namespace ormeggio
