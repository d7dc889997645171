#include "browser/prelievo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "remote/agente.h"
#include "remote/remoto.h"

namespace ormeggio {

namespace {

// File piccoli: il costo è di giri di rete, non di byte; molti in volo insieme.
constexpr size_t IN_PARALLELO = 256;
// Fin qui un file torna nella risposta dell'agente; oltre, passa dalla cartella privata.
constexpr uint64_t MISURA_IN_RISPOSTA = 1 << 20;
// Una richiesta di file piccoli: pochi megabyte di risposta, e alcune in volo
// insieme, che il server serve su più processori.
constexpr uint64_t BYTE_PER_RICHIESTA = 4 << 20;
constexpr size_t RICHIESTE_IN_VOLO = 8;
// Una richiesta di copie: la cartella privata non tiene più di tanto alla volta.
constexpr uint64_t BYTE_PER_COPIA = 256 << 20;
constexpr size_t FILE_PER_COPIA = 16;
constexpr size_t COPIE_IN_VOLO = 2;

// Un file grande tiene da solo megabyte in volo: pochi insieme riempiono la rete
// senza gonfiare la memoria; i piccoli vanno tutti insieme.
ssh::FileRicevuto ricevi_in_coda(ssh::Sftp& sftp, const std::string& remoto, int fd,
                                 uint64_t misura) {
    static std::counting_semaphore<> grandi(4);
    // Un byte oltre la misura: dice se il file è più lungo di come l'elenco l'ha visto.
    const uint64_t massimo = misura + 1;
    if (misura <= MISURA_IN_RISPOSTA) return sftp.ricevi_file_in(remoto, fd, massimo);
    grandi.acquire();
    struct Rilascia {
        ~Rilascia() { grandi.release(); }
    } rilascia;
    return sftp.ricevi_file_in(remoto, fd, massimo);
}

// SFTP segue i collegamenti e non dice gli inode: arriva solo un file regolare con
// misura, modo, proprietario, gruppo e modifica come elencati.
bool come_elencato(const ssh::FileRicevuto& r, const VoceDaScaricare& v) {
    const auto& a = r.attributi;
    return r.regolare() && r.byte == v.misura && a.dimensione == v.misura &&
           (a.modo & 07777) == v.modo && a.uid == v.uid && a.gid == v.gid &&
           a.modificato == v.modificato;
}

// Il contenuto arrivato nella risposta, scritto attraverso il descrittore della
// creazione; se qualcosa va storto il temporaneo resta vuoto.
void scrivi_nuovo(int fd, const std::string& locale, std::string_view dati) {
    if (::ftruncate(fd, 0) != 0) throw std::runtime_error(errore_sistema(locale, errno));
    for (size_t scritti = 0; scritti < dati.size();) {
        const ssize_t w =
            ::pwrite(fd, dati.data() + scritti, dati.size() - scritti, static_cast<off_t>(scritti));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int codice = errno;
            [[maybe_unused]] int r = ::ftruncate(fd, 0);
            throw std::runtime_error(errore_sistema(locale, codice));
        }
        scritti += static_cast<size_t>(w);
    }
}

// Gli esiti di `preleva` che valgono per ogni file, arrivato o no: vero se il
// contenuto c'è (dati) o va preso dalla cartella privata (copiato).
bool esito_comune(GruppoDaScaricare& g, size_t i, const EsitoVoce& e,
                  const EsitoRichiesta& richiesta) {
    switch (e.passo) {
        case Passo::dati:
        case Passo::copiato:
            return true;
        case Passo::cambiato:
            g.saltato[i] = testo_cambiato();
            break;
        case Passo::collegamento:
            g.saltato[i] = testo_collegamento(e.testo);
            break;
        case Passo::saltato:
            g.saltato[i] = t("non è un file regolare ({cosa}): non scaricato",
                             {{"cosa", utf8_valido(e.testo)}});
            break;
        case Passo::errore:
            g.errore_sudo[i] = testo_agente(e.testo);
            break;
        default:
            // Annullata: non partito, e l'annullamento ferma il lavoro prima dei posti.
            g.errore_sudo[i] = richiesta.annullata
                                   ? t("annullato")
                                   : richiesta.guasto.value_or(t("nessuna risposta dal server"));
    }
    return false;
}

// I piccoli, molti per richiesta, alcune richieste in volo.
void preleva_in_risposta(Trasferimenti& tr, GruppoDaScaricare& g, const std::vector<size_t>& quali,
                         Lavoro* lavoro) {
    // Divise solo dai byte: il numero di richieste non cresce con quello dei file.
    std::vector<std::vector<size_t>> richieste;
    uint64_t byte = 0;
    for (size_t i : quali) {
        const uint64_t m = g.file[i].elencata.misura;
        if (richieste.empty() || byte + m > BYTE_PER_RICHIESTA) {
            richieste.emplace_back();
            byte = 0;
        }
        richieste.back().push_back(i);
        byte += m;
    }
    in_parallelo(richieste.size(), RICHIESTE_IN_VOLO, [&](size_t k) {
        std::vector<VoceDaPrelevare> voci;
        for (size_t i : richieste[k]) {
            const auto& f = g.file[i];
            voci.push_back({f.remoto, f.elencata.identita, f.elencata.misura, ""});
        }
        auto esito = tr.remoto->operazioni().preleva(voci, lavoro);
        for (size_t j = 0; j < voci.size(); ++j) {
            const size_t i = richieste[k][j];
            auto& e = esito.voci[j];
            if (!esito_comune(g, i, e, esito)) continue;
            if (e.passo != Passo::dati || e.testo.size() != voci[j].misura) {
                g.saltato[i] = testo_cambiato();
                continue;
            }
            try {
                scrivi_nuovo(g.descrittori[i], g.temporanei[i], e.testo);
            } catch (...) {
                g.errore_sudo[i] = testo_di(std::current_exception());
            }
            // Il contenuto non resta in memoria più del necessario.
            std::string().swap(e.testo);
        }
    });
}

// Una richiesta di copie nella cartella privata: i file arrivano con SFTP da lì, e
// ogni copia chiesta se ne va, arrivata o no. Una richiesta fermata a metà
// (annullata, caduta) passa prima da `pulisci`: l'agente ha già ucciso chi copiava
// quando risponde, e nessuna copia nasce dopo la rimozione.
void copia_e_ricevi(Trasferimenti& tr, GruppoDaScaricare& g, const std::vector<size_t>& quali,
                    const std::string& privata, Lavoro* lavoro) {
    std::vector<VoceDaPrelevare> voci;
    std::vector<std::string> copie;
    for (size_t i : quali) {
        const auto& f = g.file[i];
        const std::string nome = Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO,
                                                                ultimo_componente(f.remoto));
        Trasferimenti::in_uso(nome, true);
        copie.push_back(privata + "/" + nome);
        voci.push_back({f.remoto, f.elencata.identita, f.elencata.misura, copie.back()});
    }
    struct Togli {
        Trasferimenti& tr;
        const std::vector<std::string>& copie;
        bool interrotta = false;
        ~Togli() {
            if (interrotta) tr.remoto->operazioni().pulisci();
            try {
                if (tr.remoto->sftp) tr.remoto->sftp->rimuovi_molti(copie);
            } catch (...) {
            }
            for (const auto& c : copie) Trasferimenti::in_uso(ultimo_componente(c), false);
        }
    } togli{tr, copie};
    auto esito = tr.remoto->operazioni().preleva(voci, lavoro);
    togli.interrotta = !esito.riuscita() || esito.annullata;
    in_parallelo(quali.size(), IN_PARALLELO, [&](size_t j) {
        const size_t i = quali[j];
        if (!esito_comune(g, i, esito.voci[j], esito)) return;
        const uint64_t misura = g.file[i].elencata.misura;
        if (esito.voci[j].passo != Passo::copiato ||
            std::strtoull(esito.voci[j].testo.c_str(), nullptr, 10) != misura) {
            g.saltato[i] = testo_cambiato();
            return;
        }
        try {
            auto r = ricevi_in_coda(*tr.remoto->sftp, copie[j], g.descrittori[i], misura);
            if (!r.regolare() || r.byte != misura)
                g.errore_sudo[i] = copie[j] + ": " + t("copia incompleta");
        } catch (...) {
            g.errore_sudo[i] = testo_di(std::current_exception());
        }
    });
}

void preleva_con_copie(Trasferimenti& tr, GruppoDaScaricare& g, const std::vector<size_t>& quali,
                       Lavoro* lavoro) {
    std::string privata;
    try {
        privata = tr._cartella_temporanea();
    } catch (...) {
        g.errore_cartella = testo_di(std::current_exception());
        return;
    }
    std::vector<std::vector<size_t>> richieste;
    uint64_t byte = 0;
    for (size_t i : quali) {
        const uint64_t m = g.file[i].elencata.misura;
        if (richieste.empty() || richieste.back().size() >= FILE_PER_COPIA ||
            byte + m > BYTE_PER_COPIA) {
            richieste.emplace_back();
            byte = 0;
        }
        richieste.back().push_back(i);
        byte += m;
    }
    // Mentre una richiesta copia, i file di un'altra già viaggiano.
    in_parallelo(richieste.size(), COPIE_IN_VOLO, [&](size_t k) {
        if (Lavoro::annullato(lavoro)) return;
        copia_e_ricevi(tr, g, richieste[k], privata, lavoro);
    });
}

// L'annullamento del lavoro ferma le richieste all'agente, che però non ne toccano
// i contatori: l'agente conta le voci lette, chi mette i file al loro posto quelle
// arrivate. Un lavoro ombra riceve solo l'annullamento.
class SoloAnnullamento {
  public:
    explicit SoloAnnullamento(Lavoro* lavoro) {
        if (!lavoro) return;
        _guardia = std::jthread([this, lavoro](std::stop_token fine) {
            std::mutex m;
            std::unique_lock b(m);
            std::condition_variable_any cv;
            while (!cv.wait_for(b, fine, std::chrono::milliseconds(50), [&] { return false; }))
                if (fine.stop_requested() || lavoro->annullato()) break;
            if (lavoro->annullato()) _ombra.annulla();
        });
    }
    Lavoro* lavoro() { return _guardia.joinable() ? &_ombra : nullptr; }

  private:
    Lavoro _ombra;
    std::jthread _guardia;
};

}  // namespace

std::string testo_cambiato() {
    return t("cambiato sul server dopo l'elenco: non scaricato");
}

std::string testo_collegamento(const std::string& destinazione) {
    if (destinazione.empty()) return t("collegamento: non scaricato");
    return t("collegamento a {destinazione}: non scaricato",
             {{"destinazione", utf8_valido(destinazione)}});
}

std::string testo_di(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        if (*x.what()) return x.what();
    } catch (...) {
    }
    return t("errore senza descrizione");
}

void preleva_con_sftp(Trasferimenti& tr, GruppoDaScaricare& g) {
    const auto& file = g.file;
    const size_t n = file.size();
    std::vector<size_t> quali;
    for (size_t i = 0; i < n; ++i)
        if (g.da_leggere(i)) quali.push_back(i);
    if (quali.empty()) return;
    if (quali.size() > 1 && tr.remoto->sudo_disponibile() && tr.remoto->sftp) {
        try {
            tr.remoto->sftp->lstat(file[quali[0]].remoto);
        } catch (const std::exception& e) {
            if (std::strstr(e.what(), "Permission denied")) {
                for (size_t i : quali) g.errore_sftp[i] = file[i].remoto + ": Permission denied";
                return;
            }
        }
    }
    in_parallelo(quali.size(), IN_PARALLELO, [&](size_t k) {
        const size_t i = quali[k];
        try {
            if (!tr.remoto->sftp) throw std::runtime_error(t("canale SFTP non aperto"));
            auto r = ricevi_in_coda(*tr.remoto->sftp, file[i].remoto, g.descrittori[i],
                                    file[i].elencata.misura);
            if (!come_elencato(r, file[i].elencata)) g.saltato[i] = testo_cambiato();
        } catch (...) {
            g.errore_sftp[i] = testo_di(std::current_exception());
        }
    });
}

void preleva_con_sudo(Trasferimenti& tr, GruppoDaScaricare& g, Lavoro* lavoro) {
    if (!tr.remoto->sudo_disponibile()) return;
    std::vector<size_t> piccoli, grandi;
    for (size_t i = 0; i < g.file.size(); ++i) {
        if (!g.errore_sftp[i] || !g.da_leggere(i)) continue;
        (g.file[i].elencata.misura <= MISURA_IN_RISPOSTA ? piccoli : grandi).push_back(i);
    }
    if (piccoli.empty() && grandi.empty()) return;
    SoloAnnullamento annullamento(lavoro);
    if (!piccoli.empty()) preleva_in_risposta(tr, g, piccoli, annullamento.lavoro());
    if (!grandi.empty() && !Lavoro::annullato(lavoro))
        preleva_con_copie(tr, g, grandi, annullamento.lavoro());
}

}  // namespace ormeggio
