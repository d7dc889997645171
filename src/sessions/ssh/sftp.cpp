// Client SFTP (versione 3): le operazioni sui file, con molte richieste in volo
// sulle richieste di sftp_richieste.h.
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
#include "sessions/ssh/sftp_richieste.h"

namespace ormeggio::ssh {

namespace {

// Un WRITE sta in un solo pacchetto SSH da 32 KiB; 32 KiB è anche la lettura che ogni
// server accetta.
constexpr size_t BLOCCO_SCRITTURA = 32768 - 512;
constexpr size_t BLOCCO_LETTURA = 32768;
// Byte in volo: più della finestra di un server tipico, perché resti sempre piena.
constexpr size_t IN_VOLO_INVIO = 8 << 20;
constexpr size_t IN_VOLO_RICEZIONE = 4 << 20;
constexpr size_t IN_VOLO_LETTURA = 1 << 20;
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

// Un file locale aperto; Errore con il percorso se non si apre.
Descrittore apri_locale(const std::string& percorso, int flag, mode_t modo = 0644) {
    Descrittore d(::open(percorso.c_str(), flag | O_CLOEXEC, modo));
    if (!d.aperto()) throw Errore(percorso + ": " + std::strerror(errno));
    return d;
}

}  // namespace

class ClienteSftp final : public Sftp,
                          public RichiesteSftp,
                          public std::enable_shared_from_this<ClienteSftp> {
  public:
    explicit ClienteSftp(std::shared_ptr<Motore> m) : RichiesteSftp(std::move(m)) {}
    ~ClienteSftp() override { chiudi(); }

    // ---- interfaccia ----

    // Alcune READDIR in volo insieme: il server le serve in ordine, e una cartella
    // di migliaia di voci non costa un giro di andata e ritorno per ogni blocco.
    std::vector<VoceSftp> elenca(const std::string& cartella) override {
        constexpr size_t IN_VOLO_ELENCO = 8;
        const std::string h = apri_maniglia(FXP_OPENDIR, cartella);
        std::vector<VoceSftp> voci;
        size_t byte_nomi = 0;
        Volo volo;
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
                Risposta r = attendi(a, cartella);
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
                    const std::string_view nome = l.stringa();
                    l.stringa();
                    if (nome == "." || nome == "..") {
                        leggi_attributi(l, {});
                        continue;
                    }
                    controlla_nome(nome, cartella);
                    if (voci.size() >= VOCI_MASSIME)
                        throw Errore(cartella + ": more than " + std::to_string(VOCI_MASSIME) +
                                     " entries in the listing");
                    byte_nomi += nome.size();
                    if (byte_nomi > BYTE_MASSIMI_ELENCO)
                        throw Errore(cartella + ": the names in the listing are larger than " +
                                     std::to_string(BYTE_MASSIMI_ELENCO) + " bytes");
                    voci.push_back(leggi_attributi(l, std::string(nome)));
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
        Volo volo;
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
                    stato_ok(attendi(a, percorsi[i]), percorsi[i]);
                } catch (const Errore& e) {
                    esiti[i] = e.what();
                }
                // Un canale guasto non risponderà più: il resto fallisce con lui.
                controlla_canale();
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
        Volo volo;  // attesa, byte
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
                stato_ok(attendi(a, remoto), remoto);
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
        Volo volo;  // attesa, posizione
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
                    Risposta r = attendi(a, remoto);
                    if (r.tipo != FXP_ATTRS) errore_risposta(r, remoto);
                    Lettore l(r.corpo);
                    *attributi = leggi_attributi(l, remoto);
                    if ((attributi->modo & 0170000) != 0100000) break;
                }
                if (volo.empty()) break;
                auto [a, da] = volo.front();
                Risposta r = attendi(a, remoto);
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
    void chiudi() override { chiudi_canale(); }

  private:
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
    Volo _volo;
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
