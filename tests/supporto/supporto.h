#pragma once
// Strumenti comuni delle prove: casa temporanea, fatti del server SSH di prova.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "remote/voce.h"
#include "sessions/ssh/ssh.h"

namespace prove {

// Imposta HOME su una cartella temporanea nuova per la durata dell'oggetto.
class CasaTemporanea {
public:
    CasaTemporanea();
    ~CasaTemporanea();
    CasaTemporanea(const CasaTemporanea&) = delete;
    CasaTemporanea& operator=(const CasaTemporanea&) = delete;
    const std::string& percorso() const { return _percorso; }

private:
    std::string _percorso;
    std::string _vecchia;
    bool _aveva = false;
};

// Cartella temporanea nuova (rimossa dal chiamante o alla fine delle prove).
std::string cartella_temporanea(const std::string& prefisso = "prova");

// Coppie CHIAVE=VALORE scritte dal server SSH di prova (ORMEGGIO_SSH_FATTI);
// vuoto se il server non è avviato.
const std::map<std::string, std::string>& fatti_ssh();
std::string fatto_ssh(const std::string& chiave);
// Parametri di accesso con password al server di prova (utente con sudo, se non detto).
ormeggio::ssh::ParametriConnessione parametri_server_prova(const std::string& utente = "",
                                                           const std::string& password = "");

std::string leggi_file(const std::string& percorso);
// Controlla la condizione ogni pochi millisecondi finché è vera o scade il tempo.
bool attendi(const std::function<bool()>& condizione,
             std::chrono::milliseconds limite = std::chrono::seconds(10));
// Le righe di un file di testo (vuoto se non c'è), senza gli a capo.
std::vector<std::string> righe_file(const std::string& percorso);
// Bit dei permessi di un percorso (07777777 se non esiste).
unsigned modo(const std::string& percorso);
void scrivi_file(const std::string& percorso, const std::string& contenuto);

// Ferma (SIGSTOP) i processi la cui cartella corrente è cartella o sta sotto: il
// lavoro che il server sta facendo lì resta a metà finché qualcuno non lo uccide
// o lo riprende. Restituisce i pid fermati.
std::vector<int> ferma_processi_in(const std::string& cartella);
void riprendi_processi(const std::vector<int>& pid);
// Esegue un comando di shell locale e ne restituisce l'uscita standard.
std::string esegui_locale(const std::string& comando, int* stato = nullptr);

// L'identità di una voce come la dà l'elenco del server di prova, che è questo
// computer (lstat); e le voci come le sceglie chi le vede adesso nell'elenco.
ormeggio::Identita identita_di(const std::string& percorso);
std::vector<ormeggio::VoceScelta> scelte(const std::vector<std::string>& percorsi);

// "tipo base64" della chiave ed25519 del server di prova.
std::string chiave_server();
// Un'altra chiave ed25519 vera, come se il server fosse stato sostituito.
std::string chiave_finta();
// Il nome del server di prova in un file known_hosts: "[127.0.0.1]:porta".
std::string nome_server();

}  // namespace prove
