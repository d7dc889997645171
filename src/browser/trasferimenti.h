#pragma once
// Ciò che caricamenti e scaricamenti di una sessione condividono: il motore
// remoto, la cartella privata sul server (nella casa dell'utente SSH, 700) per
// i file in viaggio, e i nomi dei temporanei, unici per lavoro e per file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio {

class Trasferimenti {
  public:
    static constexpr const char* _PREFISSO_TEMPORANEO = ".ormeggio-tmp";
    static constexpr const char* _PREFISSO_DOWNLOAD = ".ormeggio-dl";
    // I temporanei di altri processi nella cartella privata si tolgono dopo tanto
    // (secondi dall'ultima scrittura): un processo che li possa ancora usare non c'è.
    static constexpr int64_t ETA_MASSIMA_ALTRUI = 24 * 3600;

    explicit Trasferimenti(std::shared_ptr<Remoto> remoto) : remoto(std::move(remoto)) {}

    const std::shared_ptr<Remoto> remoto;

    // La cartella privata, creata (700) al primo uso e poi ricordata. Errore
    // (std::runtime_error con il messaggio) se non si può preparare.
    std::string _cartella_temporanea();
    // Toglie un file dalla cartella privata con SFTP; un errore non conta.
    void _togli_temporaneo_in_home(const std::string& percorso);

    // I temporanei di questo processo in uso adesso: una sessione nuova toglie
    // dalla cartella privata quelli del processo che non lo sono più (rimasti da
    // una connessione caduta a metà invio, quando nessuno poteva toglierli), e
    // quelli degli altri processi più vecchi di ETA_MASSIMA_ALTRUI.
    static void in_uso(const std::string& nome, bool si);

    // prefisso-pid-numero-nome: due lavori insieme con file dello stesso nome non
    // si pestano; il nome si accorcia perché il tutto stia in 255 byte.
    static std::string nome_temporaneo(const std::string& prefisso, const std::string& nome);

    // File (locale, remoto) di cui una connessione caduta ha nascosto l'esito: la
    // prossima connessione allo stesso server li confronta con i file locali, anche
    // in un'altra esecuzione del programma (FILE_DA_VERIFICARE, 0600).
    // La chiave dice il server e l'utente (impronta dell'host e cartella privata).
    static void da_verificare(const std::string& chiave,
                              const std::vector<std::pair<std::string, std::string>>& coppie,
                              const std::vector<size_t>& quali);
    // Quelli in sospeso per la chiave, tolti dall'elenco: chi li prende li verifica.
    static std::vector<std::pair<std::string, std::string>> prendi_da_verificare(
        const std::string& chiave);
    // I caricamenti interrotti (annullati, o fermati da una connessione caduta), per
    // chiave del lavoro: rifatto uguale, salta i file già al loro posto.
    static void segna_interrotto(const std::string& chiave_lavoro);
    // Vero se il lavoro era stato interrotto; lo toglie dall'elenco.
    static bool era_interrotto(const std::string& chiave_lavoro);
    static std::string FILE_DA_VERIFICARE();
    // La chiave di questa sessione (prepara la cartella privata se serve).
    std::string chiave_server();

  private:
    void _togli_rimasti(const std::string& cartella);
    std::atomic<std::shared_ptr<const std::string>> _cartella_tmp_remota;
};

}  // namespace ormeggio
