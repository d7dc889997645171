// Client SFTP (versione 3) su un canale del motore. Ogni richiesta ha il suo numero e
// la sua attesa: le risposte arrivano a chi le aspetta in qualunque ordine, un elenco
// non aspetta la fine di un invio, e i trasferimenti tengono molte richieste in volo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "base/descrittore.h"
#include "sessions/ssh/motore.h"

namespace ormeggio::ssh {

namespace {

enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
};
enum : uint32_t { FXF_READ = 1, FXF_WRITE = 2, FXF_CREAT = 8, FXF_TRUNC = 0x10 };
enum : uint32_t {
    ATTR_SIZE = 1,
    ATTR_UIDGID = 2,
    ATTR_PERMISSIONS = 4,
    ATTR_ACMODTIME = 8,
    ATTR_EXTENDED = 0x80000000u
};
constexpr uint32_t FX_OK = 0, FX_EOF = 1;

// Un WRITE sta in un solo pacchetto SSH da 32 KiB; 32 KiB è anche la lettura che ogni
// server accetta.
constexpr size_t BLOCCO_SCRITTURA = 32768 - 512;
constexpr size_t BLOCCO_LETTURA = 32768;
// Byte in volo: più della finestra di un server tipico, perché resti sempre piena.
constexpr size_t IN_VOLO_INVIO = 8 << 20;
constexpr size_t IN_VOLO_RICEZIONE = 4 << 20;
constexpr size_t IN_VOLO_LETTURA = 1 << 20;
constexpr uint32_t FINESTRA = 8 << 20;
constexpr uint32_t PACCHETTO_MASSIMO = 1 << 20;
// Un server che risponde senza fine a READDIR riempirebbe la memoria: oltre tante
// voci in una cartella l'elenco è un errore.
constexpr size_t VOCI_MASSIME = VOCI_MASSIME_ELENCO;

// Un nome che non è un nome solo (vuoto, con "/" o NUL) farebbe uscire dalla
// cartella chi lo unisce al percorso: un server onesto non lo manda mai.
void controlla_nome(std::string_view nome, const std::string& cartella) {
    if (nome.empty() || nome.find('/') != std::string_view::npos ||
        nome.find('\0') != std::string_view::npos)
        throw Errore(cartella + ": the server sent an invalid entry name");
}

// Un DATA vuoto o più lungo del chiesto: ripetere la richiesta girerebbe per sempre.
void controlla_dati(size_t ricevuti, size_t chiesti, const std::string& percorso) {
    if (ricevuti == 0 || ricevuti > chiesti)
        throw Errore(percorso + ": the server answered a read with " + std::to_string(ricevuti) +
                     " bytes out of " + std::to_string(chiesti));
}

class Scrittore {
  public:
    Scrittore(uint8_t tipo, uint32_t id, size_t riserva = 64) {
        _s.reserve(riserva);
        _s.append(4, '\0');
        _s += static_cast<char>(tipo);
        u32(id);
    }
    Scrittore& u32(uint32_t v) {
        for (int i = 3; i >= 0; --i) _s += static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
    Scrittore& u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        return u32(static_cast<uint32_t>(v));
    }
    Scrittore& stringa(std::string_view v) {
        u32(static_cast<uint32_t>(v.size()));
        _s.append(v);
        return *this;
    }
    std::string& grezzo() { return _s; }
    std::string fine() {
        const auto n = static_cast<uint32_t>(_s.size() - 4);
        for (int i = 0; i < 4; ++i) _s[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
        return std::move(_s);
    }

  private:
    std::string _s;
};

class Lettore {
  public:
    explicit Lettore(std::string_view d) : _d(d) {}
    uint32_t u32() {
        _serve(4);
        const auto* u = reinterpret_cast<const unsigned char*>(_d.data() + _p);
        _p += 4;
        return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
    }
    uint64_t u64() {
        const uint64_t alto = u32();
        return (alto << 32) | u32();
    }
    std::string_view stringa() {
        const uint32_t n = u32();
        _serve(n);
        auto v = _d.substr(_p, n);
        _p += n;
        return v;
    }

  private:
    void _serve(size_t n) {
        if (_d.size() - _p < n) throw Errore("SFTP: malformed reply from the server");
    }
    std::string_view _d;
    size_t _p = 0;
};

VoceSftp leggi_attributi(Lettore& l, std::string nome) {
    VoceSftp v;
    v.nome = std::move(nome);
    const uint32_t flag = l.u32();
    if (flag & ATTR_SIZE) v.dimensione = l.u64();
    if (flag & ATTR_UIDGID) {
        v.uid = l.u32();
        v.gid = l.u32();
    }
    if (flag & ATTR_PERMISSIONS) v.modo = l.u32();
    if (flag & ATTR_ACMODTIME) {
        l.u32();
        v.modificato = static_cast<int64_t>(l.u32());
    }
    if (flag & ATTR_EXTENDED) {
        const uint32_t n = l.u32();
        for (uint32_t i = 0; i < n; ++i) {
            l.stringa();
            l.stringa();
        }
    }
    return v;
}

struct Risposta {
    uint8_t tipo = 0;
    std::string corpo;  // dopo il numero della richiesta
};

struct Attesa {
    bool pronta = false;
    Risposta risposta;
    std::condition_variable cv;
};

// Un file locale aperto; Errore con il percorso se non si apre.
Descrittore apri_locale(const std::string& percorso, int flag, mode_t modo = 0644) {
    Descrittore d(::open(percorso.c_str(), flag | O_CLOEXEC, modo));
    if (!d.aperto()) throw Errore(percorso + ": " + std::strerror(errno));
    return d;
}

}  // namespace

std::string testo_stato_sftp(unsigned long codice) {
    static const char* testi[] = {"Success",
                                  "End of file",
                                  "No such file",
                                  "Permission denied",
                                  "Failure",
                                  "Bad message",
                                  "No connection",
                                  "Connection lost",
                                  "Operation unsupported"};
    if (codice < std::size(testi)) return testi[codice];
    return "SFTP error " + std::to_string(codice);
}

// Lo stato del protocollo: le richieste in attesa e i byte ricevuti a metà.
struct Protocollo {
    std::mutex _mx;
    uint32_t _prossimo = 1;
    std::map<uint32_t, std::shared_ptr<Attesa>> _attese;
    std::shared_ptr<Attesa> _versione;
    std::string _ingresso;
    std::string _guasto;

    // Sul thread di rete: ricompone i pacchetti e li consegna a chi li aspetta.
    void ricevi(std::string&& dati, bool fine) {
        std::lock_guard b(_mx);
        if (!fine && !_guasto.empty()) return;  // dopo un guasto il flusso non ha più senso
        if (fine) {
            if (_guasto.empty()) _guasto = dati.empty() ? "Connection closed" : dati;
            for (auto& [id, a] : _attese) a->cv.notify_all();
            if (_versione) _versione->cv.notify_all();
            return;
        }
        if (_ingresso.empty())
            _ingresso = std::move(dati);
        else
            _ingresso += dati;
        size_t p = 0;
        while (_ingresso.size() - p >= 9) {
            Lettore l(std::string_view(_ingresso).substr(p, 4));
            const uint32_t n = l.u32();
            if (n < 5 || n > PACCHETTO_MASSIMO) {
                _guasto = "SFTP: malformed reply from the server";
                for (auto& [id, a] : _attese) a->cv.notify_all();
                if (_versione) _versione->cv.notify_all();
                _ingresso.clear();
                return;
            }
            if (_ingresso.size() - p < 4 + size_t(n)) break;
            const auto tipo = static_cast<uint8_t>(_ingresso[p + 4]);
            if (tipo == FXP_VERSION) {
                if (_versione) {
                    _versione->risposta.tipo = tipo;
                    _versione->pronta = true;
                    _versione->cv.notify_all();
                }
            } else {
                Lettore li(std::string_view(_ingresso).substr(p + 5, 4));
                const uint32_t id = li.u32();
                auto it = _attese.find(id);
                if (it != _attese.end()) {
                    auto a = it->second;
                    _attese.erase(it);
                    a->risposta.tipo = tipo;
                    a->risposta.corpo.assign(_ingresso, p + 9, n - 5);
                    a->pronta = true;
                    a->cv.notify_all();
                }
            }
            p += 4 + n;
        }
        _ingresso.erase(0, p);
    }

};

class ClienteSftp final : public Sftp, public std::enable_shared_from_this<ClienteSftp> {
  public:
    explicit ClienteSftp(std::shared_ptr<Motore> m) : _m(std::move(m)) {}
    ~ClienteSftp() override { chiudi(); }

    void avvia() {
        _canale = _m->apri(
            "sftp", true,
            [p = _p](std::string&& dati, bool fine) { p->ricevi(std::move(dati), fine); },
            FINESTRA);
        auto versione = std::make_shared<Attesa>();
        {
            std::lock_guard b(_p->_mx);
            _p->_versione = versione;
        }
        Scrittore w(FXP_INIT, 3);  // niente numero: il campo è la versione
        _m->accoda_urgente(*_canale, w.fine());
        Risposta r = _attendi(versione, "Cannot start sftp");
        if (r.tipo != FXP_VERSION) throw Errore("Cannot start sftp: unexpected reply");
    }

    // ---- richieste ----

    std::shared_ptr<Attesa> manda(Scrittore& w, bool massa = false) {
        auto a = std::make_shared<Attesa>();
        std::string pacchetto = w.fine();
        std::shared_ptr<StatoCanale> canale;
        {
            std::lock_guard b(_p->_mx);
            if (!_p->_guasto.empty()) throw Errore(_p->_guasto);
            canale = _canale;
            _p->_attese[_id_di(pacchetto)] = a;
        }
        if (massa)
            _m->accoda_massa(*canale, std::move(pacchetto));
        else
            _m->accoda_urgente(*canale, pacchetto);
        return a;
    }

    Scrittore nuova(uint8_t tipo, size_t riserva = 64) {
        std::lock_guard b(_p->_mx);
        return Scrittore(tipo, _p->_prossimo++, riserva);
    }

    Risposta richiedi(Scrittore& w, const std::string& contesto) {
        return _attendi(manda(w), contesto);
    }

    void stato_ok(const Risposta& r, const std::string& contesto) {
        if (r.tipo != FXP_STATUS) throw Errore(contesto + ": unexpected reply");
        Lettore l(r.corpo);
        const uint32_t codice = l.u32();
        if (codice != FX_OK) throw Errore(contesto + ": " + testo_stato_sftp(codice));
    }

    [[noreturn]] void errore_risposta(const Risposta& r, const std::string& contesto) {
        if (r.tipo == FXP_STATUS) {
            Lettore l(r.corpo);
            throw Errore(contesto + ": " + testo_stato_sftp(l.u32()));
        }
        throw Errore(contesto + ": unexpected reply");
    }

    std::string apri_maniglia(uint8_t tipo, const std::string& percorso, uint32_t flag = 0,
                              int modo = -1) {
        Scrittore w = nuova(tipo);
        w.stringa(percorso);
        if (tipo == FXP_OPEN) {
            w.u32(flag);
            if (modo >= 0)
                w.u32(ATTR_PERMISSIONS).u32(static_cast<uint32_t>(modo));
            else
                w.u32(0);
        }
        Risposta r = richiedi(w, percorso);
        if (r.tipo != FXP_HANDLE) errore_risposta(r, percorso);
        Lettore l(r.corpo);
        return std::string(l.stringa());
    }

    // Senza controllo (percorsi d'errore) la chiusura parte e non si attende.
    void chiudi_maniglia(const std::string& h, const std::string& contesto, bool controlla) {
        try {
            Scrittore w = nuova(FXP_CLOSE);
            w.stringa(h);
            auto a = manda(w);
            if (controlla) stato_ok(_attendi(a, contesto), contesto);
        } catch (...) {
            if (controlla) throw;
        }
    }

    // Dimentica le risposte che non servono più (richieste lasciate in volo).
    void dimentica(const std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>>& volo) {
        std::lock_guard b(_p->_mx);
        for (auto it = _p->_attese.begin(); it != _p->_attese.end();) {
            bool nostra = false;
            for (auto& [a, x] : volo)
                if (a == it->second) nostra = true;
            it = nostra ? _p->_attese.erase(it) : std::next(it);
        }
    }

    // ---- interfaccia ----

    // Alcune READDIR in volo insieme: il server le serve in ordine, e una cartella
    // di migliaia di voci non costa un giro di andata e ritorno per ogni blocco.
    std::vector<VoceSftp> elenca(const std::string& cartella) override {
        constexpr size_t IN_VOLO_ELENCO = 8;
        const std::string h = apri_maniglia(FXP_OPENDIR, cartella);
        std::vector<VoceSftp> voci;
        std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>> volo;
        try {
            bool finita = false;
            auto manda_readdir = [&] {
                Scrittore w = nuova(FXP_READDIR);
                w.stringa(h);
                volo.emplace_back(manda(w), 0);
            };
            while (volo.size() < IN_VOLO_ELENCO) manda_readdir();
            while (!volo.empty()) {
                auto a = volo.front().first;
                volo.pop_front();
                Risposta r = _attendi(a, cartella);
                if (finita) continue;
                if (r.tipo == FXP_STATUS) {
                    Lettore l(r.corpo);
                    const uint32_t codice = l.u32();
                    if (codice != FX_EOF) throw Errore(cartella + ": " + testo_stato_sftp(codice));
                    finita = true;
                    continue;
                }
                if (r.tipo != FXP_NAME) throw Errore(cartella + ": unexpected reply");
                Lettore l(r.corpo);
                const uint32_t n = l.u32();
                for (uint32_t i = 0; i < n; ++i) {
                    std::string nome(l.stringa());
                    l.stringa();
                    VoceSftp v = leggi_attributi(l, nome);
                    if (v.nome == "." || v.nome == "..") continue;
                    controlla_nome(v.nome, cartella);
                    if (voci.size() >= VOCI_MASSIME)
                        throw Errore(cartella + ": more than " + std::to_string(VOCI_MASSIME) +
                                     " entries in the listing");
                    voci.push_back(std::move(v));
                }
                manda_readdir();
            }
        } catch (...) {
            dimentica(volo);
            chiudi_maniglia(h, cartella, false);
            throw;
        }
        chiudi_maniglia(h, cartella, false);
        return voci;
    }

    std::vector<std::optional<std::string>> rimuovi_molti(
        const std::vector<std::string>& percorsi) override {
        // Richieste piccole: migliaia stanno nella finestra del canale.
        constexpr size_t IN_VOLO_RIMOZIONI = 2048;
        std::vector<std::optional<std::string>> esiti(percorsi.size());
        std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>> volo;
        size_t prossimo = 0;
        try {
            while (prossimo < percorsi.size() || !volo.empty()) {
                while (prossimo < percorsi.size() && volo.size() < IN_VOLO_RIMOZIONI) {
                    Scrittore w = nuova(FXP_REMOVE);
                    w.stringa(percorsi[prossimo]);
                    volo.emplace_back(manda(w), prossimo++);
                }
                auto [a, i] = volo.front();
                volo.pop_front();
                try {
                    stato_ok(_attendi(a, percorsi[i]), percorsi[i]);
                } catch (const Errore& e) {
                    esiti[i] = e.what();
                }
                // Un canale guasto non risponderà più: il resto fallisce con lui.
                std::lock_guard b(_p->_mx);
                if (!_p->_guasto.empty()) throw Errore(_p->_guasto);
            }
        } catch (...) {
            dimentica(volo);
            throw;
        }
        return esiti;
    }

    VoceSftp stat(const std::string& percorso) override { return _stat(FXP_STAT, percorso); }
    VoceSftp lstat(const std::string& percorso) override { return _stat(FXP_LSTAT, percorso); }

    void invia(const std::string& locale, const std::string& remoto,
               const Avanzamento& avanzamento) override {
        // Mai attraverso un collegamento (chi carica ha già risolto i suoi), e solo un
        // file regolare: una FIFO fermerebbe l'invio, /dev/zero non finirebbe mai.
        // O_NONBLOCK solo per l'apertura: una FIFO senza scrittore non la blocca.
        Descrittore f = apri_locale(locale, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        struct stat st {};
        if (::fstat(f.fd(), &st) != 0) throw Errore(locale + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw Errore(locale + ": not a regular file");
        ::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK);
        const std::string h = apri_maniglia(FXP_OPEN, remoto, FXF_WRITE | FXF_CREAT | FXF_TRUNC,
                                            static_cast<int>(st.st_mode & 0777));
        std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>> volo;  // attesa, byte
        try {
            uint64_t posizione = 0, in_volo = 0, confermati = 0;
            bool fine_file = false;
            for (;;) {
                while (!fine_file && in_volo < IN_VOLO_INVIO) {
                    Scrittore w = nuova(FXP_WRITE, BLOCCO_SCRITTURA + 64 + h.size());
                    w.stringa(h).u64(posizione);
                    std::string& s = w.grezzo();
                    const size_t testa = s.size();
                    s.resize(testa + 4 + BLOCCO_SCRITTURA);
                    ssize_t n;
                    do {
                        n = ::read(f.fd(), s.data() + testa + 4, BLOCCO_SCRITTURA);
                    } while (n < 0 && errno == EINTR);
                    if (n < 0) throw Errore(locale + ": " + std::strerror(errno));
                    if (n == 0) {
                        fine_file = true;
                        break;
                    }
                    s.resize(testa + 4 + static_cast<size_t>(n));
                    for (int i = 0; i < 4; ++i)
                        s[testa + i] = static_cast<char>((uint64_t(n) >> (8 * (3 - i))) & 0xff);
                    volo.emplace_back(manda(w, true), static_cast<uint64_t>(n));
                    posizione += static_cast<uint64_t>(n);
                    in_volo += static_cast<uint64_t>(n);
                }
                if (volo.empty()) break;
                auto [a, n] = volo.front();
                stato_ok(_attendi(a, remoto), remoto);
                volo.pop_front();
                in_volo -= n;
                confermati += n;
                if (avanzamento) avanzamento(confermati);
            }
        } catch (...) {
            // Le scritture ancora in coda non devono partire: dopo la chiusura il server
            // può dare la stessa maniglia al prossimo file aperto.
            // Solo le proprie: le scritture degli altri invii in corso sullo stesso
            // canale devono partire (senza, aspetterebbero una risposta che non arriva).
            _m->scarta_massa(*_canale_attuale(), [&h](const std::string& p) {
                // lunghezza, tipo, id, poi la maniglia come stringa
                if (p.size() < 13 + h.size() || static_cast<uint8_t>(p[4]) != FXP_WRITE)
                    return false;
                Lettore l(std::string_view(p).substr(9));
                return l.stringa() == h;
            });
            dimentica(volo);
            chiudi_maniglia(h, remoto, false);
            throw;
        }
        // La chiusura conferma la scrittura: un suo errore è un errore dell'invio.
        chiudi_maniglia(h, remoto, true);
    }

    void ricevi(const std::string& remoto, const std::string& locale,
                const Avanzamento& avanzamento) override {
        // Prima il file remoto: uno che manca non tocca il file locale.
        const std::string h = apri_maniglia(FXP_OPEN, remoto, FXF_READ);
        Descrittore f;
        try {
            // Mai attraverso un collegamento: il file locale è un temporaneo nostro.
            f = apri_locale(locale, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        } catch (...) {
            chiudi_maniglia(h, remoto, false);
            throw;
        }
        try {
            _ricevi(h, remoto, f.fd(), locale, avanzamento);
            if (f.chiudi() != 0) throw Errore(locale + ": " + std::strerror(errno));
        } catch (...) {
            // Un file ricevuto a metà non serve a nessuno.
            ::unlink(locale.c_str());
            throw;
        }
    }

    void ricevi_in(const std::string& remoto, int fd, const Avanzamento& avanzamento) override {
        _ricevi_in(remoto, fd, avanzamento, UINT64_MAX, nullptr);
    }

    FileRicevuto ricevi_file_in(const std::string& remoto, int fd, uint64_t massimo,
                                const Avanzamento& avanzamento) override {
        FileRicevuto r;
        r.byte = _ricevi_in(remoto, fd, avanzamento, massimo, &r.attributi);
        return r;
    }

    // Apre, chiede FSTAT se servono gli attributi, svuota fd e riceve.
    uint64_t _ricevi_in(const std::string& remoto, int fd, const Avanzamento& avanzamento,
                        uint64_t limite, VoceSftp* attributi) {
        const std::string h = apri_maniglia(FXP_OPEN, remoto, FXF_READ);
        std::shared_ptr<Attesa> stat;
        try {
            if (attributi) {
                Scrittore w = nuova(FXP_FSTAT);
                w.stringa(h);
                stat = manda(w);
            }
            if (::ftruncate(fd, 0) != 0)
                throw Errore(std::string("ftruncate: ") + std::strerror(errno));
        } catch (...) {
            if (stat) dimentica({{stat, 0}});
            chiudi_maniglia(h, remoto, false);
            throw;
        }
        return _ricevi(h, remoto, fd, "fd " + std::to_string(fd), avanzamento, limite, stat,
                       attributi);
    }

    // Dalla maniglia h già aperta, che chiude in ogni caso; i byte scritti. Al più
    // `limite` byte chiesti. Con `stat` (la risposta a FSTAT, chiesto prima delle
    // letture, quindi servito prima), gli attributi vanno in `attributi` prima di
    // scrivere un byte, e se la maniglia non è di un file regolare non si scrive nulla.
    uint64_t _ricevi(const std::string& h, const std::string& remoto, int fd,
                     const std::string& locale, const Avanzamento& avanzamento,
                     uint64_t limite = UINT64_MAX, std::shared_ptr<Attesa> stat = nullptr,
                     VoceSftp* attributi = nullptr) {
        std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>> volo;  // attesa, posizione
        std::map<uint64_t, uint32_t> lunghezze;
        uint64_t totale = 0;
        try {
            uint64_t prossima = 0;
            uint64_t fine = limite;  // dove il server ha detto fine del file, o il limite
            auto chiedi = [&](uint64_t da, uint32_t quanti) {
                Scrittore w = nuova(FXP_READ);
                w.stringa(h).u64(da).u32(quanti);
                volo.emplace_back(manda(w), da);
                lunghezze[da] = quanti;
            };
            for (;;) {
                while (prossima < fine && volo.size() * BLOCCO_LETTURA < IN_VOLO_RICEZIONE) {
                    const auto quanti =
                        static_cast<uint32_t>(std::min<uint64_t>(BLOCCO_LETTURA, fine - prossima));
                    chiedi(prossima, quanti);
                    prossima += quanti;
                }
                if (stat) {
                    auto a = std::exchange(stat, nullptr);
                    Risposta r = _attendi(a, remoto);
                    if (r.tipo != FXP_ATTRS) errore_risposta(r, remoto);
                    Lettore l(r.corpo);
                    *attributi = leggi_attributi(l, remoto);
                    if ((attributi->modo & 0170000) != 0100000) break;
                }
                if (volo.empty()) break;
                auto [a, da] = volo.front();
                Risposta r = _attendi(a, remoto);
                volo.pop_front();
                const uint32_t chiesti = lunghezze[da];
                lunghezze.erase(da);
                if (r.tipo == FXP_STATUS) {
                    Lettore l(r.corpo);
                    const uint32_t codice = l.u32();
                    if (codice != FX_EOF) throw Errore(remoto + ": " + testo_stato_sftp(codice));
                    fine = std::min(fine, da);
                    continue;
                }
                if (r.tipo != FXP_DATA) throw Errore(remoto + ": unexpected reply");
                Lettore l(r.corpo);
                std::string_view dati = l.stringa();
                controlla_dati(dati.size(), chiesti, remoto);
                size_t scritti = 0;
                while (scritti < dati.size()) {
                    ssize_t w = ::pwrite(fd, dati.data() + scritti, dati.size() - scritti,
                                         static_cast<off_t>(da + scritti));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) throw Errore(locale + ": " + std::strerror(errno));
                    scritti += static_cast<size_t>(w);
                }
                totale += dati.size();
                // Una lettura corta non è la fine: il resto si chiede di nuovo.
                if (dati.size() < chiesti && da + dati.size() < fine)
                    chiedi(da + dati.size(), static_cast<uint32_t>(chiesti - dati.size()));
                if (avanzamento && !dati.empty()) avanzamento(totale);
            }
        } catch (...) {
            if (stat) volo.emplace_back(stat, 0);
            dimentica(volo);
            chiudi_maniglia(h, remoto, false);
            throw;
        }
        if (!volo.empty()) dimentica(volo);
        chiudi_maniglia(h, remoto, false);
        return totale;
    }

    std::unique_ptr<FileRemoto> apri_lettura(const std::string& percorso) override;

    void crea_cartella(const std::string& percorso, int modo) override {
        Scrittore w = nuova(FXP_MKDIR);
        w.stringa(percorso).u32(ATTR_PERMISSIONS).u32(static_cast<uint32_t>(modo));
        stato_ok(richiedi(w, percorso), percorso);
    }

    void chmod(const std::string& percorso, int modo) override {
        Scrittore w = nuova(FXP_SETSTAT);
        w.stringa(percorso).u32(ATTR_PERMISSIONS).u32(static_cast<uint32_t>(modo & 07777));
        stato_ok(richiedi(w, percorso), percorso);
    }

    void rimuovi(const std::string& percorso) override { _semplice(FXP_REMOVE, percorso); }
    void rimuovi_cartella(const std::string& percorso) override { _semplice(FXP_RMDIR, percorso); }

    std::string normalizza(const std::string& percorso) override {
        Scrittore w = nuova(FXP_REALPATH);
        w.stringa(percorso);
        Risposta r = richiedi(w, percorso);
        if (r.tipo != FXP_NAME) errore_risposta(r, percorso);
        Lettore l(r.corpo);
        if (l.u32() < 1) throw Errore(percorso + ": unexpected reply");
        return std::string(l.stringa());
    }

    void chiudi() override {
        std::shared_ptr<StatoCanale> c;
        {
            std::lock_guard b(_p->_mx);
            if (_p->_guasto.empty()) _p->_guasto = "The SFTP channel is closed";
            c = std::move(_canale);
            for (auto& [id, a] : _p->_attese) a->cv.notify_all();
            if (_p->_versione) _p->_versione->cv.notify_all();
        }
        if (c) _m->lascia(c);
    }

    std::chrono::milliseconds timeout() const { return _m->timeout_rete(); }
    Risposta attendi(const std::shared_ptr<Attesa>& a, const std::string& contesto) {
        return _attendi(a, contesto);
    }

  private:
    std::shared_ptr<StatoCanale> _canale_attuale() {
        std::lock_guard b(_p->_mx);
        if (!_canale) throw Errore("The SFTP channel is closed");
        return _canale;
    }

    static uint32_t _id_di(const std::string& pacchetto) {
        Lettore l(std::string_view(pacchetto).substr(5, 4));
        return l.u32();
    }

    Risposta _attendi(const std::shared_ptr<Attesa>& a, const std::string& contesto) {
        std::unique_lock b(_p->_mx);
        const auto limite = _m->timeout_rete();
        if (!a->cv.wait_until(b, Orologio::now() + limite,
                              [&] { return a->pronta || !_p->_guasto.empty(); })) {
            // La risposta che arriverà tardi non troverà nessuno ad attenderla.
            for (auto it = _p->_attese.begin(); it != _p->_attese.end(); ++it)
                if (it->second == a) {
                    _p->_attese.erase(it);
                    break;
                }
            throw Errore(contesto + ": no answer from the server within " +
                         std::to_string((limite.count() + 999) / 1000) + " s");
        }
        if (!a->pronta) throw Errore(contesto.empty() ? _p->_guasto : contesto + ": " + _p->_guasto);
        return std::move(a->risposta);
    }

    VoceSftp _stat(uint8_t tipo, const std::string& percorso) {
        Scrittore w = nuova(tipo);
        w.stringa(percorso);
        Risposta r = richiedi(w, percorso);
        if (r.tipo != FXP_ATTRS) errore_risposta(r, percorso);
        Lettore l(r.corpo);
        auto barra = percorso.find_last_of('/');
        return leggi_attributi(l,
                               barra == std::string::npos ? percorso : percorso.substr(barra + 1));
    }

    void _semplice(uint8_t tipo, const std::string& percorso) {
        Scrittore w = nuova(tipo);
        w.stringa(percorso);
        stato_ok(richiedi(w, percorso), percorso);
    }

    std::shared_ptr<Motore> _m;
    std::shared_ptr<StatoCanale> _canale;
    // Tenuto vivo anche dal thread di rete, che non deve mai tenere vivo il motore.
    std::shared_ptr<Protocollo> _p = std::make_shared<Protocollo>();
};

namespace {

// Lettura in sequenza con richieste in volo davanti a chi legge.
class FileRemotoSftp final : public FileRemoto {
  public:
    FileRemotoSftp(std::shared_ptr<ClienteSftp> s, std::string h, std::string percorso)
        : _s(std::move(s)), _h(std::move(h)), _percorso(std::move(percorso)) {}
    ~FileRemotoSftp() override {
        _s->dimentica(_volo);
        _s->chiudi_maniglia(_h, _percorso, false);
    }

    size_t leggi(char* buf, size_t n) override {
        while (_pos == _dati.size()) {
            if (_fine && _volo.empty()) return 0;
            _riempi();
            if (_volo.empty()) return 0;
            auto [a, da] = _volo.front();
            Risposta r = _s->attendi(a, _percorso);
            _volo.pop_front();
            if (r.tipo == FXP_STATUS) {
                Lettore l(r.corpo);
                const uint32_t codice = l.u32();
                if (codice != FX_EOF) throw Errore(_percorso + ": " + testo_stato_sftp(codice));
                _fine = true;
                _s->dimentica(_volo);
                _volo.clear();
                continue;
            }
            if (r.tipo != FXP_DATA) throw Errore(_percorso + ": unexpected reply");
            Lettore l(r.corpo);
            _dati = std::string(l.stringa());
            controlla_dati(_dati.size(), BLOCCO_LETTURA, _percorso);
            _pos = 0;
            const uint64_t atteso = da + BLOCCO_LETTURA;
            if (da + _dati.size() < atteso && !_volo.empty()) {
                // Lettura corta: le richieste seguenti lascerebbero un buco; si riparte da qui.
                _s->dimentica(_volo);
                _volo.clear();
                _prossima = da + _dati.size();
            }
        }
        const size_t k = std::min(n, _dati.size() - _pos);
        std::memcpy(buf, _dati.data() + _pos, k);
        _pos += k;
        return k;
    }

  private:
    void _riempi() {
        while (!_fine && _volo.size() * BLOCCO_LETTURA < IN_VOLO_LETTURA) {
            Scrittore w = _s->nuova(FXP_READ);
            w.stringa(_h).u64(_prossima).u32(BLOCCO_LETTURA);
            _volo.emplace_back(_s->manda(w), _prossima);
            _prossima += BLOCCO_LETTURA;
        }
    }

    std::shared_ptr<ClienteSftp> _s;
    std::string _h, _percorso;
    std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>> _volo;
    uint64_t _prossima = 0;
    bool _fine = false;
    std::string _dati;
    size_t _pos = 0;
};

}  // namespace

std::unique_ptr<FileRemoto> ClienteSftp::apri_lettura(const std::string& percorso) {
    std::string h = apri_maniglia(FXP_OPEN, percorso, FXF_READ);
    return std::make_unique<FileRemotoSftp>(shared_from_this(), std::move(h), percorso);
}

std::shared_ptr<Sftp> crea_sftp(std::shared_ptr<Motore> m) {
    auto s = std::make_shared<ClienteSftp>(std::move(m));
    s->avvia();
    return s;
}

}  // namespace ormeggio::ssh
