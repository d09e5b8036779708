// The exported PKCS#11 functions (all but C_Initialize, C_Finalize and
// C_GetFunctionList, which are in pkcs11/lifecycle.cpp). Each offers the call to the
// PKCS#11 plug-in module when that sets the entry, and otherwise runs its worker.
#include "pkcs11/front.h"

// Routes each PKCS#11 call to one of two implementations, deciding anew on every call from the
// plug-in list that lifecycle.cpp publishes. This layer keeps no state, takes no lock and checks
// no argument; that is left to whichever side takes the call. The list is published only after the
// plug-in's own C_Initialize returned CKR_OK and is withdrawn by C_Finalize, so outside that
// window calls reach the workers. The C linkage gives the plain names that hosts look up, and the
// default visibility keeps them exported even in a build that hides symbols.
#define P11_EXPORT extern "C" __attribute__((visibility("default")))

// The plug-in's entry takes the call with the caller's arguments, unchanged.
#define OFFER(name, ...)                                             \
  if (auto f = p11_plugin_entry(&CK_FUNCTION_LIST::name)) return f(__VA_ARGS__); \
  return w_##name(__VA_ARGS__)

P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  // Both paths of the macro return, so code placed after it would not run. The plug-in's answer is
  // final even when it is an error: the worker runs only when there is no list or the entry is
  // null. The worker enters the engine before it checks pInfo, so a failed entry is reported ahead
  // of CKR_ARGUMENTS_BAD for a null pointer.
  OFFER(C_GetInfo, pInfo);
}

P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  // A null pSlotList is PKCS#11's way to ask for the count alone, so it must pass through as it is
  // and not be refused here.
  OFFER(C_GetSlotList, tokenPresent, pSlotList, pulCount);
}

P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  OFFER(C_GetSlotInfo, slotID, pInfo);
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  OFFER(C_GetTokenInfo, slotID, pInfo);
}

P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  OFFER(C_GetMechanismList, slotID, pMechanismList, pulCount);
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  OFFER(C_GetMechanismInfo, slotID, type, pInfo);
}

P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  // The label comes without a length because PKCS#11 fixes it at 32 blank-padded bytes; it need
  // not end in a null byte, so don't handle it as a C string.
  OFFER(C_InitToken, slotID, pPin, ulPinLen, pLabel);
}

P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  OFFER(C_InitPIN, hSession, pPin, ulPinLen);
}

P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  // Old and new PIN have the same types, so swapping the two pairs would still compile. PINs are
  // counted by their lengths, not ended by a null byte.
  OFFER(C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  // The handle written to phSession means something only to the side that opened the session, and
  // nothing here records which side that was.
  OFFER(C_OpenSession, slotID, flags, pApplication, Notify, phSession);
}

P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  // Looked up separately from C_OpenSession: with a plug-in that sets C_OpenSession but leaves
  // this entry null, the worker would receive a handle issued by the plug-in. A plug-in therefore
  // has to set the session calls as a group.
  OFFER(C_CloseSession, hSession);
}

P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  OFFER(C_CloseAllSessions, slotID);
}

P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  OFFER(C_GetSessionInfo, hSession, pInfo);
}

P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen) {
  OFFER(C_GetOperationState, hSession, pOperationState, pulOperationStateLen);
}

P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey) {
  // The saved state goes to whichever side sets this entry, even if the other side produced it in
  // C_GetOperationState. The two key handles share a type, so their order is not checked by the
  // compiler.
  OFFER(C_SetOperationState, hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey);
}

P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // A login that the plug-in takes is not reported to the worker, so worker calls made later
  // cannot learn of it from this layer.
  OFFER(C_Login, hSession, userType, pPin, ulPinLen);
}

P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  OFFER(C_Logout, hSession);
}

P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  OFFER(C_CreateObject, hSession, pTemplate, ulCount, phObject);
}

P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  OFFER(C_CopyObject, hSession, hObject, pTemplate, ulCount, phNewObject);
}

P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  OFFER(C_DestroyObject, hSession, hObject);
}

P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  OFFER(C_GetObjectSize, hSession, hObject, pulSize);
}

P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // The template is output as well as input: values and lengths are written back into the caller's
  // array, so the pointer itself must be forwarded and not a copy of the entries.
  OFFER(C_GetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  OFFER(C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // Starts a search that C_FindObjects and C_FindObjectsFinal continue. Each of the three picks
  // its side on its own, so a plug-in that sets only this one would start a search that the worker
  // is then asked to continue. The same holds for the Init, Update and Final calls below.
  OFFER(C_FindObjectsInit, hSession, pTemplate, ulCount);
}

P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  OFFER(C_FindObjects, hSession, phObject, ulMaxObjectCount, pulObjectCount);
}

P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  OFFER(C_FindObjectsFinal, hSession);
}

P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  OFFER(C_EncryptInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  // A null pEncryptedData asks only for the needed length, returned through pulEncryptedDataLen.
  // Hosts often call twice, first for the size and then for the data, and both calls take the same
  // route while the plug-in list stays unchanged.
  OFFER(C_Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  OFFER(C_EncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
  OFFER(C_EncryptFinal, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  OFFER(C_DecryptInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  OFFER(C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  OFFER(C_DecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  OFFER(C_DecryptFinal, hSession, pLastPart, pulLastPartLen);
}

P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  OFFER(C_DigestInit, hSession, pMechanism);
}

P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  OFFER(C_Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  OFFER(C_DigestUpdate, hSession, pPart, ulPartLen);
}

P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  OFFER(C_DigestKey, hSession, hKey);
}

P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  OFFER(C_DigestFinal, hSession, pDigest, pulDigestLen);
}

P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  OFFER(C_SignInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // A plug-in that wants the built-in signing must call the worker through the internal list
  // handed to its P_Init. Calling the exported C_Sign from its own C_Sign would find the plug-in
  // list set and come straight back to itself.
  OFFER(C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  OFFER(C_SignUpdate, hSession, pPart, ulPartLen);
}

P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  OFFER(C_SignFinal, hSession, pSignature, pulSignatureLen);
}

P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  OFFER(C_SignRecoverInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  OFFER(C_SignRecover, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  OFFER(C_VerifyInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // The verdict is the return code alone. Trying the worker after a plug-in error would let it
  // overrule a CKR_SIGNATURE_INVALID. Unlike C_Sign, the signature length is an input and is
  // passed by value.
  OFFER(C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  OFFER(C_VerifyUpdate, hSession, pPart, ulPartLen);
}

P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  OFFER(C_VerifyFinal, hSession, pSignature, ulSignatureLen);
}

P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  OFFER(C_VerifyRecoverInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // The signature comes first and the data is the output, the reverse of C_SignRecover.
  OFFER(C_VerifyRecover, hSession, pSignature, ulSignatureLen, pData, pulDataLen);
}

P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  // The combined call has an entry of its own. If the plug-in sets C_DigestUpdate and
  // C_EncryptUpdate but not this one, the call goes to the worker and is not split into those two.
  OFFER(C_DigestEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  OFFER(C_DecryptDigestUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  OFFER(C_SignEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  OFFER(C_DecryptVerifyUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  OFFER(C_GenerateKey, hSession, pMechanism, pTemplate, ulCount, phKey);
}

P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  // The public template and handle come before the private ones, with identical types on both
  // sides; a swap would compile and give the private key the public key's attributes.
  OFFER(C_GenerateKeyPair, hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
}

P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  // The wrapping key precedes the key being wrapped, and both are plain object handles, so only
  // the order tells them apart.
  OFFER(C_WrapKey, hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
}

P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  OFFER(C_UnwrapKey, hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
}

P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  OFFER(C_DeriveKey, hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
}

P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  OFFER(C_SeedRandom, hSession, pSeed, ulSeedLen);
}

P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  // The plug-in comes first here too: when it sets this entry, the random bytes are its own and
  // the worker's native generator is not used.
  OFFER(C_GenerateRandom, hSession, RandomData, ulRandomLen);
}

P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  // Needed even if hosts rarely call it: the exported function list is filled by position from
  // TAVO_CK_FUNCTIONS and takes the address of each function named there.
  OFFER(C_GetFunctionStatus, hSession);
}

P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  OFFER(C_CancelFunction, hSession);
}

P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  // The worker's conditions apply only when the plug-in leaves this entry null. It then answers
  // CKR_FUNCTION_NOT_SUPPORTED unless the configuration file has waitslotevent=true, and it
  // ignores pReserved. Without CKF_DONT_BLOCK it polls in the caller's thread, sleeping 400 ms
  // between polls with the lock released; with the flag, a first poll that finds nothing returns
  // CKR_NO_EVENT at once.
  OFFER(C_WaitForSlotEvent, flags, pSlot, pReserved);
}
